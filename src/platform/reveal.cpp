#include "platform/reveal.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/process.h"

namespace orvane::platform {

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  // UTF-8 on every system: a Windows narrow string would be in the ANSI code page.
  std::u8string text = std::filesystem::absolute(path).generic_u8string();
  if (!text.empty() && text.front() != u8'/') out += '/';  // "C:/..." becomes "file:///C:/..."
  for (char8_t c8 : text) {
    auto c = static_cast<unsigned char>(c8);
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

#ifdef _WIN32

bool reveal_in_file_manager(const std::filesystem::path& path) {
  std::wstring cmd = L"explorer.exe /select,\"" + std::filesystem::absolute(path).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

#else

namespace {
constexpr std::chrono::milliseconds REVEAL_TIMEOUT{5000};
}

bool reveal_in_file_manager(const std::filesystem::path& path) {
  std::vector<std::string> argv;
#ifdef __APPLE__
  argv = {"open", "-R", std::filesystem::absolute(path).string()};
#else
  // Without a session bus no file manager can be asked; gdbus would only try to start one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  auto gdbus = find_executable("gdbus");
  if (!gdbus) return false;
  // The URI is fully escaped, so the path cannot break out of the quoted list it is placed in.
  argv = {gdbus->string(),
          "call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + file_uri(path) + "']",
          ""};
#endif
  try {
    auto r = run_process(argv, REVEAL_TIMEOUT);
    if (r.exit_code == 0) return true;
    log("reveal", "the file manager did not answer: " + (r.err.empty() ? r.out : r.err));
  } catch (const std::exception& e) {
    log("reveal", std::string("cannot ask the file manager: ") + e.what());
  }
  return false;
}

#endif

}  // namespace orvane::platform
