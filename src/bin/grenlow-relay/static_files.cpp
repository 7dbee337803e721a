// Static files under one folder, resolved with realpath so that neither ".."
// nor a symbolic link can lead out of it.
#include "static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/unique_fd.hpp"

namespace relay {

namespace {

constexpr off_t kMaxFileBytes = off_t{16} * 1024 * 1024;

[[nodiscard]] std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

[[nodiscard]] std::string content_type(std::string_view path) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".ts", "text/plain; charset=utf-8"},
  }};
  for (const auto& [suffix, type] : kTypes) {
    if (path.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

[[nodiscard]] bool safe_segments(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == ".." || segment == "." || segment.find('\\') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<StaticFile> open_static_file(const std::string& root, std::string_view url_path) {
  if (!safe_segments(url_path)) return std::nullopt;
  const auto base = real_path(root);
  if (!base) return std::nullopt;
  std::string wanted = *base + std::string(url_path);
  if (wanted.ends_with('/')) wanted += "index.html";
  auto resolved = real_path(wanted);
  if (!resolved || !resolved->starts_with(*base + "/")) return std::nullopt;

  base::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
    return std::nullopt;
  }
  return StaticFile{std::move(fd), static_cast<std::uint64_t>(info.st_size), content_type(*resolved)};
}

}  // namespace relay
