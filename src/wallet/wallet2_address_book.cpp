// The user's address book. A row's id is its position, so deleting a row
// renumbers the rows after it.
#include "wallet/wallet2.h"

namespace tools
{
  namespace
  {
    wallet2::address_book_row make_row(const cryptonote::account_public_address &address,
                                       const crypto::hash8 *payment_id, const std::string &description,
                                       bool is_subaddress)
    {
      wallet2::address_book_row row;
      row.m_address = address;
      row.m_payment_id = payment_id ? *payment_id : crypto::null_hash8;
      row.m_description = description;
      row.m_is_subaddress = is_subaddress;
      // Whether an id was given, not whether it is zero: an all-zero id the
      // user chose is still an id.
      row.m_has_payment_id = payment_id != nullptr;
      return row;
    }
  }

  bool wallet2::add_address_book_row(const cryptonote::account_public_address &address,
                                     const crypto::hash8 *payment_id, const std::string &description,
                                     bool is_subaddress)
  {
    const std::size_t old_size = m_address_book.size();
    m_address_book.push_back(make_row(address, payment_id, description, is_subaddress));
    return m_address_book.size() == old_size + 1;
  }

  bool wallet2::set_address_book_row(size_t row_id, const cryptonote::account_public_address &address,
                                     const crypto::hash8 *payment_id, const std::string &description,
                                     bool is_subaddress)
  {
    address_book_row row = make_row(address, payment_id, description, is_subaddress);
    if (row_id >= m_address_book.size())
      return false;
    m_address_book[row_id] = std::move(row);
    return true;
  }

  bool wallet2::delete_address_book_row(std::size_t row_id)
  {
    if (row_id >= m_address_book.size())
      return false;
    m_address_book.erase(m_address_book.begin() + static_cast<std::ptrdiff_t>(row_id));
    return true;
  }
}
