// The floor of the start benchmark (bench/headless_start.mjs): the least a
// program that answers from the program's two databases has to do. It opens
// memory.sqlite and harness.sqlite in the folder it is given (creating them
// when they are missing), reads each file's schema, and answers the first
// line of standard input with one JSON line, ending when its input ends. A
// missing folder is made first, as the program makes its own.
//   velka_start_floor <data folder>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// Opens the file and reads its schema, which reads the file's first pages;
// false with a line on standard error when that fails.
bool open_and_read(const std::string& path, sqlite3** db) {
  if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "velka_start_floor: %s: %s\n", path.c_str(), sqlite3_errmsg(*db));
    return false;
  }
  if (sqlite3_exec(*db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "velka_start_floor: %s: %s\n", path.c_str(), sqlite3_errmsg(*db));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velka_start_floor <data folder>\n");
    return 2;
  }
  std::string folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  sqlite3* memory = nullptr;
  sqlite3* harness = nullptr;
  if (!open_and_read(folder + "/memory.sqlite", &memory) ||
      !open_and_read(folder + "/harness.sqlite", &harness)) {
    return 1;
  }
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  std::fputs("{\"id\":1,\"ok\":{}}\n", stdout);
  std::fflush(stdout);
  // Like the program, it ends when its input ends.
  while (std::getline(std::cin, line)) {
  }
  sqlite3_close(harness);
  sqlite3_close(memory);
  return 0;
}
