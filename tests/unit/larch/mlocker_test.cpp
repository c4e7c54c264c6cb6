/*
 * Checks the process-wide registry that counts locked pages and objects, and the mlocked wrapper
 * that registers its own storage when constructed and withdraws it when destroyed. The fixture
 * sets a fixed page size and builds secrets with placement new inside an aligned buffer, so that
 * each test knows which pages they touch. Tests then end each secret with an explicit destructor
 * call and watch the counts fall. One test also captures log records to check how a stray unlock
 * is reported.
 */
#include "mlocker.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memwipe.h"
#include "misc_log_ex.h"

namespace
{
namespace mlocker_test
{
namespace
{
  using secret = larch::mlocked<tools::scrubbed<std::array<unsigned char, 32>>>;
  // The offsets used below rely on this: a secret covers exactly 32 bytes from where it is placed.
  static_assert(sizeof(secret) == 32, "the wrappers must add no field");

  constexpr std::size_t test_page = 4096;

  // Secrets placed at chosen offsets of two page-aligned pages.
  struct alignas(test_page) two_pages
  {
    // The alignment makes offset / test_page the page index: 0 to 4095 is the first page, 4096 to
    // 8191 the second.
    unsigned char bytes[2 * test_page];
  };

  // Runs the registry with a known page size and restores the system's after.
  // Counts are taken relative to the start: the registry is process-wide.
  class mlocker_pages : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // The old size must be read before it is replaced, as TearDown has nothing else to restore
      // it from.
      saved_ = larch::mlocker::page_size();
      larch::mlocker::set_page_size(test_page);
      base_pages_ = larch::mlocker::locked_page_count();
      base_objects_ = larch::mlocker::locked_object_count();
    }
    void TearDown() override { larch::mlocker::set_page_size(saved_); }

    // Nothing destroys these objects automatically. The caller must run the destructor itself, or
    // the registration stays behind after the test.
    secret *place(std::size_t offset) { return new (area_.bytes + offset) secret(); }
    // The subtraction is unsigned, so a count that falls below its base wraps around to a huge
    // value.
    std::size_t pages() const { return larch::mlocker::locked_page_count() - base_pages_; }
    std::size_t objects() const { return larch::mlocker::locked_object_count() - base_objects_; }

    two_pages area_{};

  private:
    std::size_t saved_ = 0;
    std::size_t base_pages_ = 0;
    std::size_t base_objects_ = 0;
  };

  // Collects the error records of one category while it lives.
  class record_catcher : public el::LogDispatchCallback
  {
  public:
    // Static because the callback is installed by type: the test never holds the object and needs
    // another way to reach the lines.
    static std::vector<std::string> &records()
    {
      static std::vector<std::string> lines;
      return lines;
    }

  protected:
    void handle(const el::LogDispatchData *data) override
    {
      records().push_back(data->logMessage()->logger()->id() + ": " + data->logMessage()->message());
    }
  };
}

TEST(mlocker, page_size_zero_registers_nothing)
{
  // The registry is process-wide and another test leaves its object count
  // off by one on purpose, so only changes are compared.
  const std::size_t saved = larch::mlocker::page_size();
  // With size 0, both lock and unlock must leave the counts alone.
  larch::mlocker::set_page_size(0);
  const std::size_t base_pages = larch::mlocker::locked_page_count();
  const std::size_t base_objects = larch::mlocker::locked_object_count();
  unsigned char bytes[32] = {};
  larch::mlocker::lock(bytes, sizeof(bytes));
  EXPECT_EQ(base_pages, larch::mlocker::locked_page_count());
  EXPECT_EQ(base_objects, larch::mlocker::locked_object_count());
  larch::mlocker::unlock(bytes, sizeof(bytes));
  EXPECT_EQ(base_pages, larch::mlocker::locked_page_count());
  EXPECT_EQ(base_objects, larch::mlocker::locked_object_count());
  // This test does not use the fixture, so it has to restore the size itself.
  larch::mlocker::set_page_size(saved);
}

TEST_F(mlocker_pages, secrets_on_one_page_share_its_entry)
{
  // Offsets 64 and 128 both fall in the first page. Its entry must outlive a, because b still
  // needs the page locked.
  secret *a = place(64);
  secret *b = place(128);
  EXPECT_EQ(1u, pages());
  EXPECT_EQ(2u, objects());
  a->~secret();
  EXPECT_EQ(1u, pages());
  EXPECT_EQ(1u, objects());
  b->~secret();
  EXPECT_EQ(0u, pages());
  EXPECT_EQ(0u, objects());
}

TEST_F(mlocker_pages, a_secret_across_a_page_boundary_registers_both_pages)
{
  // Bytes 4080 to 4111 put 16 on each page: two page entries, but still one object.
  secret *s = place(test_page - 16);
  EXPECT_EQ(2u, pages());
  EXPECT_EQ(1u, objects());
  s->~secret();
  EXPECT_EQ(0u, pages());
}

TEST_F(mlocker_pages, copies_register_themselves_and_assignment_keeps_registrations)
{
  secret *a = place(0);
  (*a)[0] = 7;
  // The copy is built at the start of the second page and must register that address, not the one
  // it was copied from.
  secret *b = new (area_.bytes + test_page) secret(*a);
  EXPECT_EQ(7, (*b)[0]);
  EXPECT_EQ(2u, pages());
  *a = *b;
  EXPECT_EQ(2u, objects());
  {
    // These three live on the heap at unknown addresses, so only the object count is compared: 2 +
    // 3 = 5.
    std::vector<secret> keys(3);
    EXPECT_EQ(5u, objects());
  }
  EXPECT_EQ(2u, objects());
  a->~secret();
  b->~secret();
  EXPECT_EQ(0u, pages());
}

TEST_F(mlocker_pages, unlocking_a_range_never_locked_is_logged_and_counted)
{
  const std::string saved_rules = el::ext::Loggers::getCategories();
  // Admits only mlocker errors, so that unrelated records do not upset the count of one below.
  el::ext::Loggers::setCategories("mlocker:ERROR", true);
  el::Helpers::installLogDispatchCallback<record_catcher>("mlocker_test");
  record_catcher::records().clear();

  el::Loggers::getLogger("mlocker");
  secret *s = place(0);
  // The second page was never registered. The object count still drops from 1 to 0, while the page
  // held by s keeps its entry.
  larch::mlocker::unlock(area_.bytes + test_page, 32);
  EXPECT_EQ(0u, objects());
  EXPECT_EQ(1u, pages());

  // Callback and rules are undone before the ASSERT, which would leave the test early on failure.
  el::Helpers::uninstallLogDispatchCallback<record_catcher>("mlocker_test");
  el::ext::Loggers::setCategories(saved_rules.c_str(), true);

  char address[32];
  std::snprintf(address, sizeof(address), "0x%zx", reinterpret_cast<std::size_t>(area_.bytes + test_page));
  ASSERT_EQ(1u, record_catcher::records().size());
  EXPECT_EQ(std::string("mlocker: Attempt to unlock unlocked page at ") + address, record_catcher::records()[0]);

  // The stray unlock leaves the object count one short for good.
  s->~secret();
  EXPECT_EQ(0u, pages());
  // One lock and two unlocks give 1 - 2 = -1, which appears as the largest size_t.
  EXPECT_EQ(std::size_t(-1), objects());
}

TEST_F(mlocker_pages, a_scoped_registration_lasts_its_scope)
{
  {
    // Covers offsets 100 to 8099, which reach into the second page but not past it.
    const larch::mlocker guard(area_.bytes + 100, 8000);
    EXPECT_EQ(2u, pages());
    EXPECT_EQ(1u, objects());
  }
  EXPECT_EQ(0u, pages());
}

TEST(mlocked, holds_zeros_from_birth_and_after_death)
{
  alignas(secret) unsigned char storage[sizeof(secret)];
  // Filling the storage with a nonzero pattern first proves that the zeros come from the
  // constructor.
  std::memset(storage, 0xAA, sizeof(storage));
  secret *s = new (storage) secret();
  for (unsigned char byte : *s)
    EXPECT_EQ(0, byte);
  // Gives the destructor something to wipe; without it the zeros checked below could be left over
  // from construction.
  s->fill(0x5C);
  s->~secret();
  for (unsigned char byte : storage)
    EXPECT_EQ(0, byte);
}
}  // namespace mlocker_test
}
