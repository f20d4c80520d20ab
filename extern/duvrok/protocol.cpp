#include "extern/duvrok/protocol.h"

#include "extern/duvrok/duvrok.h"

namespace duvrok_detail {

bool ClockRequest(const std::tm& now, const std::string& mode, const std::string& flag,
                  std::string* request) {
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now) == 0)
        return false;
    *request = "CLOCK ";
    *request += stamp;
    *request += ' ';
    *request += mode;
    *request += ' ';
    *request += flag;
    *request += '\n';
    return true;
}

std::string FileRequest(const std::string& name, std::string_view body, int flag) {
    std::string request =
        "FILE " + name + ' ' + std::to_string(body.size()) + ' ' + std::to_string(flag) + '\n';
    request += body;
    return request;
}

int AnswerResult(std::string_view line, bool complete) {
    if (line == "OK")
        return complete ? kDuvrokOk : kDuvrokBroken;
    if (line.compare(0, 3, "ERR") == 0 && (line.size() == 3 || line[3] == ' ')) {
        return kDuvrokRefused;
    }
    return kDuvrokBroken;
}

AnswerLine::State AnswerLine::Add(const char* bytes, size_t size) {
    line_.append(bytes, size);
    size_t end = line_.find('\n');
    if (end == std::string::npos)
        return line_.size() > kMaxAnswerLength ? State::kTooLong : State::kMore;
    line_.resize(end);
    return State::kDone;
}

}  // namespace duvrok_detail
