// The reset rule as the tests know it, written apart from the program's own
// (common/user_record.c), so that a mistake there fails them rather than
// being expected.
#pragma once

#include <string>

// What usrreset should make of a user file: whole records only, each reset
// block cleared unless the keep mark holds two blanks.
std::string expected_after_reset(const std::string& user_file);
