// The roll-over of the log file as of a given time. The logging library calls
// rotate_log_file (misc_log_ex.h), which runs it as of the current time.
#pragma once

#include <ctime>

// `now` stamps the rolled copy's name and stands in for a copy whose own time
// cannot be read.
void rotate_log_file_at(const char *current_file_name, std::time_t now);
