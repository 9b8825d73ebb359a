/*
 * Turns a directory of text files into values in memory: flights() makes one record of each line,
 * while replies() joins all the hex of a file into one byte string. Both get their paths from
 * files(), whose sorting keeps the order the same from run to run, and name each entry after its
 * file.
 */
#pragma once
// Reading the recorded peer traffic of captures/ (written by scripts/fuzz-capture):
// server flights as records in the clear (protected ones already opened) and HTTP
// replies as the bytes that arrived.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace captures {

using platform::Bytes;

inline std::string dir() { return MTLS_FUZZ_CAPTURES; }

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

struct FlightRecord {
  bool protectedRecord = false;
  uint8_t type = 0;  // under TLS 1.3 protection: the inner content type
  uint16_t version = 0;
  Bytes payload;
};

struct Flight {
  std::string name;
  std::vector<FlightRecord> records;
};

// The files of captures/ ending in `suffix`, sorted by name.
inline std::vector<std::filesystem::path> files(const std::string& suffix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    if (e.path().string().ends_with(suffix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<Flight> flights() {
  std::vector<Flight> out;
  for (const auto& path : files(".flight")) {
    Flight f{path.stem().string(), {}};
    std::istringstream in(readText(path.string()));
    std::string kind, type, version, payload;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (!(fields >> kind >> type >> version) || kind[0] == '#') continue;
      // Read apart from the other fields, because a record with an empty payload has only three.
      fields >> payload;
      Bytes v = unhex(version);
      // The version bytes 03 and 01 join to 0x0301; a field of any other length gives 0.
      f.records.push_back({kind == "protected", static_cast<uint8_t>(std::stoi(type)),
                           static_cast<uint16_t>(v.size() == 2 ? v[0] << 8 | v[1] : 0),
                           unhex(payload)});
      // Reading a missing payload leaves the string as it was, so without this an empty record
      // would get the previous one's bytes.
      payload.clear();
    }
    out.push_back(std::move(f));
  }
  return out;
}

struct Reply {
  std::string name;
  bool http2 = false;
  Bytes bytes;
};

inline std::vector<Reply> replies() {
  std::vector<Reply> out;
  for (const auto& path : files(".reply")) {
    // The file name alone tells the protocol: "-h2" anywhere in the stem means HTTP/2.
    Reply r{path.stem().string(), path.stem().string().find("-h2") != std::string::npos, {}};
    std::istringstream in(readText(path.string()));
    std::string kind, data;
    while (in >> kind) {
      if (kind[0] == '#') {
        // Input is taken word by word, so the rest of a comment must be consumed or its words
        // would pass for data.
        std::getline(in, data);
        continue;
      }
      in >> data;
      Bytes b = unhex(data);
      r.bytes.insert(r.bytes.end(), b.begin(), b.end());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace captures
