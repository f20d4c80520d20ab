// The two pieces of work below the terminal library's calls: one request to a terminal over
// TCP, and the reading of a download file. Written once over the primitives of os.h. Results
// are the kDuvrok* codes of extern/duvrok/duvrok.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace duvrok_detail {

using Clock = std::chrono::steady_clock;

// A stop request is noticed within this time: the service's stop waits for the maintenance
// thread, so a wait of the library never sleeps longer than this in one piece.
inline constexpr std::chrono::milliseconds kSlice{50};

// The files for the terminals are error and reason texts of a few kilobytes; a file this large
// is not one of them, and is not held in memory.
inline constexpr long long kMaxFileSize = 16 * 1024 * 1024;

// Connects to address:port (host byte order) within `timeout`, sends `request` (all bytes
// within `timeout`) and reads the answer within `timeout` after its last byte went out. Every
// wait is cut into slices of kSlice, between which the calling thread's stop request is
// checked. The socket is closed before the call returns, on every path.
//   kDuvrokOk          the terminal answered "OK"
//   kDuvrokRefused     the terminal answered "ERR ..." (also before the whole request was sent)
//   kDuvrokUnreachable no connection within `timeout`, or the connection was refused
//   kDuvrokTimeout     the request could not be sent, or no answer came, within `timeout`
//   kDuvrokBroken      the connection broke off, or the answer was not a valid answer line
//   kDuvrokStopped     the calling thread was asked to stop
int Exchange(uint32_t address, int port, std::chrono::milliseconds timeout,
             std::string_view request);

// Reads the whole file `name` (already checked to be one plain name) from the folder `dir`.
// Only a regular file that sits in the folder itself counts: a link, a folder or a device
// under that name is "not in the folder" (kDuvrokNotFound). kDuvrokReadError when it cannot
// be read or is larger than kMaxFileSize.
int ReadDownloadFile(const std::string& dir, const std::string& name, std::string* content);

}  // namespace duvrok_detail
