// The page's built files, embedded into the program at build time (cmake/webfiles.cmake).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ferry::platform {

struct WebFile {
  std::string_view name;  // path below the page's root, e.g. "assets/index-1a2b.js"
  const unsigned char* data = nullptr;
  size_t size = 0;
  std::string_view mimeType;
};

// The file served for a request path ("/", "/settings", "/assets/x.js"). History routes (a missing
// path whose last segment has no file extension) fall back to index.html. nullptr: not found.
const WebFile* findWebFile(std::string_view requestPath);

size_t webFileCount();

}  // namespace ferry::platform
