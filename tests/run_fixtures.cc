// What the end-to-end tests of the real binary share (see run_fixtures.h).
#include "run_fixtures.h"

bool hold_before_the_check(const fs::path& dir, HeldRun& held, std::string& why,
                           const RunOptions& options)
{
    return start_held(dir, {"fsync", NewFile}, held, why, options);
}

Bytes refusal_text(const Refusal& r, const char* priority)
{
    const Bytes text = std::string(priority) + "usrreset: " + r.kind + " '" + r.named + "'\n" +
                       priority +
                       (windows_target() ? "Try 'usrreset /?'.\n" : "Try 'usrreset --help'.\n");
    return windows_target() ? crlf_text(text) : text;
}

testing::AssertionResult refused_with(const RunResult& got, const Refusal& want)
{
    const Bytes errors = refusal_text(want);
    if (got.status == UnknownOption && got.out.empty() && got.err == errors)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "ended with status " << got.status << ", output \"" << got.out << "\", errors \""
           << got.err << "\"; want status " << UnknownOption << ", no output, errors \"" << errors
           << "\"";
}

Outcome dry_run_line(std::size_t records, std::size_t to_reset, std::size_t to_drop)
{
    return {0, std::to_string(records) + " records, " + std::to_string(to_reset) + " to reset, " +
                   std::to_string(to_drop) + " bytes to drop\n\n"};
}

Bytes dry_run_fixture()
{
    const auto record = [](const Bytes& mark, char block, std::size_t nonzero_at = 32) {
        Bytes r(110, 'r');
        r.replace(33, 2, mark);
        r.replace(35, 32, Bytes(32, block));
        if (nonzero_at < 32)
            r[35 + nonzero_at] = 'z';
        return r;
    };
    return record("  ", 'b')                  // kept
           + record("  ", '\0')               // kept, and zero
           + record("XY", '\0')               // zero already
           + record("XY", 'b')                // reset
           + record(" X", 'b')                // reset: one blank is no keep mark
           + record("X ", 'b')                // reset
           + record(Bytes(2, '\0'), '\0', 31) // reset: only its last byte is set
           + record(Bytes(2, '\0'), '\0')     // zero, between bytes that are not
           + Bytes(37, 'f');
}

RunOptions dry_run_options()
{
    RunOptions options;
    options.args = {"--dry-run"};
    return options;
}
