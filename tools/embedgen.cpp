// Build tool: writes a C++ source that carries files as bytes the assembler reads in (`.incbin`), so
// the compiler never parses the bytes themselves.
//
//   embedgen OUT.cpp NAMESPACE [--gzip MEMBER] FILE=NAME...
//
// The generated source defines, inside NAMESPACE,
//   struct EmbeddedFile { const char* name; const unsigned char* data; unsigned long size; };
//   extern const EmbeddedFile kFiles[]; extern const unsigned long kFileCount;
// Each file's bytes are followed by one 0 byte that `size` does not count. Without --gzip the files
// are read in where they are; with --gzip each is first written next to OUT.cpp as a gzip stream
// (OUT.dN.gz) whose header names MEMBER as the original file. Every file's length and CRC-32 are
// part of the generated text, so the source changes (and its object is built again) exactly when a
// file's bytes do. With --gzip the source also defines
//   extern const char* const kUnpackedSha256[];
// the SHA-256 of each file as it was before compression (lower-case hexadecimal, in the order of
// kFiles, then nullptr), so that the program can check an unpacked copy without unpacking again.
#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static bool readAll(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Writes `text` unless the file already holds exactly it (an unchanged file keeps its timestamp).
static bool writeIfChanged(const std::string& path, const std::string& text) {
  std::string old;
  if (readAll(path, old) && old == text) return true;
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

static bool gzipBytes(const std::string& in, const std::string& member, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  gz_header header{};
  std::vector<Bytef> name(member.begin(), member.end());
  name.push_back(0);
  header.name = name.data();
  header.os = 3;  // Unix
  deflateSetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::vector<char> buf(1 << 16);
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&zs, Z_FINISH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// `s` as the inside of a double-quoted string: quote, backslash and every byte outside printable
// ASCII as a three-digit octal escape. Both the assembler's strings and C++'s read it back exactly
// (three octal digits never run into the next character).
static std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out;
}

// An assembler symbol made of the namespace: "ferry::tdl::embedded" -> "ferry_tdl_embedded".
static std::string symbolPrefix(const std::string& ns) {
  std::string out;
  for (char c : ns) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += c;
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  return out;
}

static std::string sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

struct Input {
  std::string path;  // what the assembler reads in (absolute)
  std::string name;  // the name callers look the file up by
  unsigned long size = 0;
  unsigned long crc = 0;
  std::string sha256;  // of the bytes before compression
};

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: embedgen OUT.cpp NAMESPACE [--gzip MEMBER] FILE=NAME...\n";
    return 2;
  }
  std::string outPath = argv[1], ns = argv[2], gzipMember;
  bool gzip = false;
  std::vector<Input> files;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gzip" && i + 1 < argc) {
      gzip = true;
      gzipMember = argv[++i];
      continue;
    }
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::cerr << "embedgen: expected FILE=NAME, got " << a << "\n";
      return 2;
    }
    files.push_back({a.substr(0, eq), a.substr(eq + 1), 0, 0, ""});
  }
  const std::string stem = (fs::absolute(outPath).parent_path() / fs::path(outPath).stem()).string();
  const std::string sym = symbolPrefix(ns);
  for (size_t i = 0; i < files.size(); ++i) {
    Input& f = files[i];
    std::string bytes;
    if (!readAll(f.path, bytes)) {
      std::cerr << "embedgen: cannot read " << f.path << "\n";
      return 1;
    }
    if (gzip) {
      f.sha256 = sha256Hex(bytes);
      if (f.sha256.empty()) {
        std::cerr << "embedgen: sha256 failed\n";
        return 1;
      }
      std::string z;
      if (!gzipBytes(bytes, gzipMember, z)) {
        std::cerr << "embedgen: gzip failed\n";
        return 1;
      }
      bytes.swap(z);
      f.path = stem + ".d" + std::to_string(i) + ".gz";
      if (!writeIfChanged(f.path, bytes)) {
        std::cerr << "embedgen: cannot write " << f.path << "\n";
        return 1;
      }
    }
    f.path = fs::absolute(f.path).string();
    f.size = static_cast<unsigned long>(bytes.size());
    f.crc = crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  }

  std::ostringstream src;
  src << "// Generated by embedgen; do not edit.\n";
  std::ostringstream as;
  for (size_t i = 0; i < files.size(); ++i) {
    const Input& f = files[i];
    std::string s = sym + "_d" + std::to_string(i);
    src << "// " << s << ": " << f.size << " bytes, crc32 " << f.crc << "\n";
    as << ".pushsection .rodata." << s << ",\"a\",%progbits\n.balign 16\n.globl " << s << "\n.hidden " << s
       << "\n.type " << s << ",%object\n"
       << s << ":\n.incbin \"" << escaped(f.path) << "\"\n.byte 0\n.size " << s << ",.-" << s << "\n.popsection\n";
  }
  if (!files.empty()) src << "__asm__(\"" << escaped(as.str()) << "\");\n";
  src << "namespace " << ns << " {\n"
      << "struct EmbeddedFile { const char* name; const unsigned char* data; unsigned long size; };\n";
  for (size_t i = 0; i < files.size(); ++i) src << "extern \"C\" const unsigned char " << sym << "_d" << i << "[];\n";
  src << "extern const EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    src << "  {\"" << escaped(files[i].name) << "\", " << sym << "_d" << i << ", " << files[i].size << "UL},\n";
  src << "  {nullptr, nullptr, 0}};\nextern const unsigned long kFileCount = " << files.size() << ";\n";
  if (gzip) {
    src << "extern const char* const kUnpackedSha256[] = {";
    for (const Input& f : files) src << "\"" << f.sha256 << "\", ";
    src << "nullptr};\n";
  }
  src << "}\n";
  if (!writeIfChanged(outPath, src.str())) {
    std::cerr << "embedgen: cannot write " << outPath << "\n";
    return 1;
  }
  return 0;
}
