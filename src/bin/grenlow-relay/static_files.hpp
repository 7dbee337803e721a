// Files served from the configured folder, for a try-out with one process:
// only regular files under that folder (symbolic links that lead out of it
// are refused), a folder's own index.html, no listing, at most 16 MiB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct StaticFile {
  std::string body;
  std::string content_type;
};

// url_path is the request's decoded path ("/", "/demo/index.html"). None for
// anything that is not such a file: a ".." segment, a NUL, a missing file.
[[nodiscard]] std::optional<StaticFile> read_static_file(const std::string& root, std::string_view url_path);

}  // namespace relay
