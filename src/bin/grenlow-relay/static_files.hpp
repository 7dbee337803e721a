// Files served from the configured folder, for a try-out with one process:
// only regular files under that folder (symbolic links that lead out of it
// are refused), a folder's own index.html, no listing, at most 16 MiB. The
// file is opened here and sent by the server in small chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace relay {

struct StaticFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  std::string content_type;
};

// url_path is the request's decoded path ("/", "/demo/index.html"). None for
// anything that is not such a file: a ".." segment, a NUL, a missing file.
[[nodiscard]] std::optional<StaticFile> open_static_file(const std::string& root, std::string_view url_path);

}  // namespace relay
