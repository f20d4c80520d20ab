// `status --prometheus --textfile DIR`: the counters written into a node exporter's textfile
// folder as DIR/varnek.prom, whole or not at all. What both platforms share is here: the options,
// the temporary names, the message of a failed write; each platform's writer is in its own file,
// textfile_posix.cpp (root in a folder another account may control) and textfile_win32.cpp.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/textfile.h"

namespace varnekctl {

int TextfileFailed(const TextfileTarget& target, const std::string& what, int err) {
    std::fprintf(stderr, "varnekctl: %s/%s: %s: %s\n", target.folder.c_str(), kTextfileName,
                 what.c_str(), std::strerror(err));
    return kExitNotWritten;
}

std::string TemporaryName() {
    static std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = std::string(kTextfileName) + ".";
    for (int i = 0; i < 12; ++i)
        name += "0123456789abcdef"[digit(device)];
    return name;
}

bool TextfileOption(int argc, char** argv, int* i, TextfileTarget* target, std::string* problem) {
    struct Option {
        std::string_view name;
        std::string TextfileTarget::*field;
    };
    static const Option kOptions[] = {{"--textfile", &TextfileTarget::folder},
                                      {"--textfile-owner", &TextfileTarget::folderOwner},
                                      {"--probe-user", &TextfileTarget::probeUser}};
    std::string_view arg(argv[*i]);
    for (const Option& option : kOptions) {
        const char* value = nullptr;
        if (arg == option.name)
            value = *i + 1 < argc ? argv[++*i] : nullptr;
        else if (arg.starts_with(option.name) && arg.size() > option.name.size() &&
                 arg[option.name.size()] == '=')
            value = argv[*i] + option.name.size() + 1;
        else
            continue;
        if (value == nullptr || *value == '\0')
            *problem = std::string(option.name) + " needs a value";
        else
            target->*option.field = value;
        return true;
    }
    return false;
}

}  // namespace varnekctl
