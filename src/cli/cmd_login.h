// `login`: takes the developer key from --key or a prompt, checks its form, probes the ingest
// service and stores the key (and a non-default ingest URL) in the credentials file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qt::cli {

// Runs the command with the arguments after the word `login`; returns the exit status (2 when
// the flags do not parse, 1 after a failure message, 0 after the final hint).
int cmdLogin(const std::vector<std::string>& args);

// True when standard input can be examined and is a character device.
bool stdinIsTTY();
// One GET to exactly this URL with a fresh client and a 6-second limit; true when any HTTP
// response arrives, whatever its status.
bool pingIngestHost(const std::string& url);
// The host (with port) of a URL, or the text unchanged when it has none.
std::string hostOf(std::string_view url);
// The path with the home directory replaced by "~" when it starts with it.
std::string prettyHome(std::string_view path);

}  // namespace qt::cli
