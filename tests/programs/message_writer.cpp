// Prints a fixed set of messages through the console message writer, so that
// tests can compare the exact bytes on a pipe and on a terminal.
#include "common/scoped_message_writer.h"

int main()
{
  tools::msg_writer() << "plain " << 42;
  tools::success_msg_writer() << "done";
  tools::success_msg_writer(true) << "in green";
  tools::success_msg_writer(false) << "uncoloured";
  tools::fail_msg_writer() << "no funds";
  tools::msg_writer(larch::console_color_yellow) << "bell\a esc\033 tab\t";
  tools::msg_writer() << "bad \xc3";
  tools::msg_writer();
  return 0;
}
