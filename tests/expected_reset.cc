#include "expected_reset.h"

std::string expected_after_reset(const std::string& user_file)
{
    std::string out = user_file.substr(0, user_file.size() / 110 * 110);
    for (std::size_t at = 0; at < out.size(); at += 110) {
        if (out[at + 33] != ' ' || out[at + 34] != ' ')
            out.replace(at + 35, 32, std::string(32, '\0'));
    }
    return out;
}
