// The texts of the terminal protocol (docs/duvrok.md): the two requests and the answer line.
// Pure functions of the library's portable code (duvrok.cpp, channel.cpp); no backend needs them.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace duvrok_detail {

// An answer line is "OK" or "ERR" and a short text; anything longer is not an answer.
inline constexpr size_t kMaxAnswerLength = 256;

// "CLOCK yyyy-mm-dd HH:MM:SS <mode> <flag>\n"; false when the time cannot be written.
bool ClockRequest(const std::tm& now, const std::string& mode, const std::string& flag,
                  std::string* request);

// "FILE <name> <size> <flag>\n" followed by the body.
std::string FileRequest(const std::string& name, std::string_view body, int flag);

// The result of the answer line `line` (without its line feed). `complete` tells whether the
// whole request went out: an "OK" before that is not a valid answer.
int AnswerResult(std::string_view line, bool complete);

// Collects the bytes of an answer up to its line feed.
class AnswerLine {
  public:
    enum class State { kMore, kDone, kTooLong };
    // Adds what arrived; kDone once the line is whole (line() then holds it without the line
    // feed), kTooLong when no line feed came within kMaxAnswerLength bytes.
    State Add(const char* bytes, size_t size);
    const std::string& line() const { return line_; }

  private:
    std::string line_;
};

}  // namespace duvrok_detail
