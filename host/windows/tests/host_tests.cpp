// The Windows host under Wine: the DPI arithmetic and the argument conversion directly; the
// windows in this process over the stand-in engine (DPI, messages, fonts, title-bar theme); and
// the program itself, started with CreateProcessW (arguments, the first frame, the exit codes,
// the plugins' order, the console).
//
// The stand-in engine reads its behaviour from the environment and records what it sees in the
// file named by TESSEL_STANDIN_RECORD (engine/standin_engine.cpp); a started program inherits
// this process's environment.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "dpi_scale.h"
#include "engine_project.h"
#include "standin_record.h"
#include "tessel_window.h"
#include "title_bar_theme.h"

namespace {

using runner::TesselWindow;
using runner::Win32Window;

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L"\\/"));
}

std::wstring TempFolder() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  static int counter = 0;
  std::wstring folder = std::wstring(base) + L"host_tests_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(++counter);
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// Environment entries for the length of a test; the old values come back afterwards.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentVariableW(it->first.c_str(), it->second.had ? it->second.value.c_str() : nullptr);
    }
  }
  void Set(const std::wstring& name, const std::wstring& value) {
    Saved saved;
    wchar_t buffer[2048];
    const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, 2048);
    saved.had = length > 0 && length < 2048;
    if (saved.had) saved.value.assign(buffer, length);
    saved_.emplace_back(name, saved);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  void Clear(const std::wstring& name) {
    Set(name, L"");
    SetEnvironmentVariableW(name.c_str(), nullptr);
  }

 private:
  struct Saved {
    bool had = false;
    std::wstring value;
  };
  std::vector<std::pair<std::wstring, Saved>> saved_;
};

// Dispatches this thread's messages until `done` holds (bounded).
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// A test with its own stand-in record and a clean stand-in environment.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TempFolder();
    record_ = folder_ + L"\\record.txt";
    environment_.Set(L"TESSEL_STANDIN_RECORD", record_);
    for (const wchar_t* name : {L"TESSEL_STANDIN_DPI", L"TESSEL_STANDIN_NO_VIEW", L"TESSEL_STANDIN_CONSUME",
                                L"TESSEL_STANDIN_CLOSE_AFTER_FRAME", L"TESSEL_STANDIN_PRINT"}) {
      environment_.Clear(name);
    }
  }

  std::vector<std::string> Record() const {
    std::ifstream file{std::filesystem::path(record_)};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> RecordStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : Record()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  void ClearRecord() { DeleteFileW(record_.c_str()); }

  std::wstring folder_;
  std::wstring record_;
  ScopedEnvironment environment_;
};

// ---------------------------------------------------------------------------------------------
// DPI

struct DpiCase {
  unsigned dpi;
  runner::WindowPlacement expected;
};
const std::vector<DpiCase> kDpiCases{
    {96, {10, 10, 1280, 720}},  {120, {12, 12, 1600, 900}},  {144, {15, 15, 1920, 1080}},
    {168, {17, 17, 2240, 1260}}, {192, {20, 20, 2560, 1440}},
};

TEST(DpiScaleTest, ScalesTheLogicalPlacementAndTruncates) {
  for (const DpiCase& c : kDpiCases) {
    EXPECT_EQ(runner::ScaleWindowPlacement(10, 10, 1280, 720, c.dpi), c.expected) << c.dpi << " DPI";
  }
  EXPECT_EQ(runner::Scale(10, 1.25), 12);
  EXPECT_EQ(runner::Scale(-10, 1.25), -12) << "toward zero";
}

using WindowTest = StandinTest;

// The real CreateWindowExW, with the density the engine answers for the monitor: the outer
// rectangle (frame included) is the scaled placement, and the window starts hidden.
TEST_F(WindowTest, CreatesTheWindowAtTheMonitorsDensity) {
  for (const DpiCase& c : kDpiCases) {
    environment_.Set(L"TESSEL_STANDIN_DPI", std::to_wstring(c.dpi));
    TesselWindow window{runner::EngineProject(folder_)};
    ASSERT_TRUE(window.Create(L"palomet", {10, 10}, {1280, 720})) << c.dpi;
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window.GetHandle(), &outer));
    EXPECT_EQ((runner::WindowPlacement{outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top}),
              c.expected)
        << c.dpi << " DPI";
    EXPECT_FALSE(IsWindowVisible(window.GetHandle())) << c.dpi;
  }
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST(ArgumentsTest, ConvertsEveryElementAfterTheProgramName) {
  struct Case {
    const char* name;
    std::vector<const wchar_t*> argv;  // the program name first
    std::vector<std::string> expected;
  };
  const wchar_t unpaired[] = {L'a', 0xD800, L'b', 0};
  const wchar_t lone_low[] = {0xDC00, 0};
  const wchar_t pair[] = {L'x', 0xD83E, 0xDD16, 0};
  const std::vector<Case> cases{
      {"none", {L"palomet.exe"}, {}},
      {"ascii", {L"palomet.exe", L"--flag", L"value"}, {"--flag", "value"}},
      {"chinese", {L"palomet.exe", L"\u673A\u68B0\u81C2"}, {"\xE6\x9C\xBA\xE6\xA2\xB0\xE8\x87\x82"}},
      {"a surrogate pair", {L"palomet.exe", pair}, {"x\xF0\x9F\xA4\x96"}},
      {"unpaired surrogates", {L"palomet.exe", unpaired, lone_low, L"ok"}, {"", "", "ok"}},
      {"empty and null elements", {L"palomet.exe", L"", nullptr, L"z"}, {"", "", "z"}},
  };
  for (const Case& c : cases) {
    std::vector<wchar_t*> argv;
    for (const wchar_t* a : c.argv) argv.push_back(const_cast<wchar_t*>(a));
    EXPECT_EQ(runner::ArgumentsFromArgv(static_cast<int>(argv.size()), argv.data()), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The program

struct Ended {
  bool ended = false;
  DWORD code = 0;
};

std::wstring ProgramPath() { return ExecutableFolder() + L"\\Lumaveril-Z8-Gui.exe"; }

// Starts the program with `arguments` appended to its quoted path, in `folder`; waits (bounded).
Ended RunProgram(const std::wstring& arguments, const std::wstring& folder, DWORD flags = 0) {
  std::wstring command = L"\"" + ProgramPath() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, folder.c_str(), &startup,
                      &process)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return {};
  }
  Ended ended;
  ended.ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (!ended.ended) TerminateProcess(process.hProcess, 99);
  GetExitCodeProcess(process.hProcess, &ended.code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended;
}

using ProgramTest = StandinTest;

TEST_F(ProgramTest, PassesTheArgumentsWithoutTheProgramName) {
  environment_.Set(L"TESSEL_STANDIN_CLOSE_AFTER_FRAME", L"1");
  struct Case {
    const char* name;
    std::wstring arguments;
    std::vector<std::string> expected;
  };
  const std::wstring unpaired{L'a', static_cast<wchar_t>(0xD800), L'b'};
  const std::vector<Case> cases{
      {"none", L"", {}},
      {"ascii", L"--flag value", {"--flag", "value"}},
      {"chinese", L"\u673A\u68B0\u81C2 \"\u4E24 \u4E2A\"", {"\xE6\x9C\xBA\xE6\xA2\xB0\xE8\x87\x82", "\xE4\xB8\xA4 \xE4\xB8\xAA"}},
      {"an unpaired surrogate", unpaired + L" ok", {"", "ok"}},
      {"empty elements", L"\"\" x \"\"", {"", "x", ""}},
  };
  for (const Case& c : cases) {
    ClearRecord();
    const Ended ended = RunProgram(c.arguments, folder_);
    ASSERT_TRUE(ended.ended) << c.name;
    EXPECT_EQ(ended.code, 0u) << c.name;
    std::vector<std::string> expected{"args " + std::to_string(c.expected.size())};
    for (const std::string& a : c.expected) expected.push_back("arg " + TesselStandinHex(a));
    EXPECT_EQ(RecordStartingWith("arg"), expected) << c.name;
  }
}

// Started from another folder, the project is the folder `data` beside the program.
TEST_F(ProgramTest, TheProjectIsBesideTheProgramWhateverTheWorkingFolder) {
  environment_.Set(L"TESSEL_STANDIN_CLOSE_AFTER_FRAME", L"1");
  const Ended ended = RunProgram(L"", folder_);
  ASSERT_TRUE(ended.ended);
  EXPECT_EQ(ended.code, 0u);
  const std::wstring data = ExecutableFolder() + L"\\data";
  const std::string expected = "project assets=" + runner::Utf8FromUtf16((data + L"\\tessel_assets").c_str()) +
                               " icu=" + runner::Utf8FromUtf16((data + L"\\icudtl.dat").c_str()) +
                               " library=" + runner::Utf8FromUtf16((data + L"\\app.so").c_str()) + " entry=";
  EXPECT_EQ(RecordStartingWith("project"), std::vector<std::string>{expected});
}

// Hidden until the engine's first frame, then shown; WM_CLOSE (sent by the stand-in after that
// frame) ends the program with 0 after the message loop ran; the plugins were registered in
// their order, each with the registrar of its own name.
TEST_F(ProgramTest, ShowsOnTheFirstFrameAndEndsWithZeroOnClose) {
  environment_.Set(L"TESSEL_STANDIN_CLOSE_AFTER_FRAME", L"1");
  const Ended ended = RunProgram(L"", folder_);
  ASSERT_TRUE(ended.ended);
  EXPECT_EQ(ended.code, 0u);
  const std::vector<std::string> record = Record();
  const auto at = [&](const std::string& line) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (record[i] == line) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_GE(at("frame visible=0"), 0);
  EXPECT_GT(at("shown visible=1"), at("frame visible=0"));
  EXPECT_GE(at("loop"), 0);
  EXPECT_GT(at("view controller released"), at("shown visible=1"));
  const std::vector<std::string> plugins{
      "plugin ServiceDiscoveryPluginRegisterWithRegistrar ServiceDiscoveryPlugin",
      "plugin TesselAnglePluginRegisterWithRegistrar TesselAnglePlugin",
      "plugin SecureStoragePluginRegisterWithRegistrar SecureStoragePlugin",
      "plugin PermissionsPluginRegisterWithRegistrar PermissionsPlugin",
      "plugin ScreenInfoPluginRegisterWithRegistrar ScreenInfoPlugin",
      "plugin BleCentralPluginRegisterWithRegistrar BleCentralPlugin",
      "plugin UrlLauncherPluginRegisterWithRegistrar UrlLauncherPlugin",
      "plugin WindowManagerPluginRegisterWithRegistrar WindowManagerPlugin",
  };
  EXPECT_EQ(RecordStartingWith("plugin "), plugins);
  EXPECT_LT(at(plugins.back()), at("frame visible=0")) << "registered before the first frame";
}

// A view controller without a view: exit code 1, and the message loop never runs.
TEST_F(ProgramTest, AControllerWithoutAViewEndsWithOneAndNoMessageLoop) {
  environment_.Set(L"TESSEL_STANDIN_NO_VIEW", L"1");
  const Ended ended = RunProgram(L"", folder_);
  ASSERT_TRUE(ended.ended);
  EXPECT_EQ(ended.code, 1u);
  EXPECT_EQ(RecordStartingWith("view controller "),
            (std::vector<std::string>{RecordStartingWith("view controller ").front(), "view controller released"}))
      << "one controller, released when the window object goes";
  EXPECT_TRUE(RecordStartingWith("loop").empty());
  EXPECT_TRUE(RecordStartingWith("frame").empty());
  EXPECT_TRUE(RecordStartingWith("plugin ").empty());
}

// ---------------------------------------------------------------------------------------------
// Messages in this process

class MessageTest : public StandinTest {
 protected:
  // A created window with the stand-in's view as its child; the environment is read here.
  std::unique_ptr<TesselWindow> Open() {
    auto window = std::make_unique<TesselWindow>(runner::EngineProject(folder_));
    EXPECT_TRUE(window->Create(L"palomet", {10, 10}, {1280, 720}));
    return window;
  }
};

TEST_F(MessageTest, TheWindowShowsOnTheEnginesFirstFrame) {
  std::unique_ptr<TesselWindow> window = Open();
  HWND hwnd = window->GetHandle();
  EXPECT_FALSE(IsWindowVisible(hwnd));
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd) != FALSE; }));
  EXPECT_EQ(RecordStartingWith("frame visible="), std::vector<std::string>{"frame visible=0"});
}

// A message the engine handles never reaches the host: a consumed WM_CLOSE leaves the window.
TEST_F(MessageTest, AMessageTheEngineConsumesNeverReachesTheHost) {
  environment_.Set(L"TESSEL_STANDIN_CONSUME", std::to_wstring(WM_CLOSE));
  std::unique_ptr<TesselWindow> window = Open();
  HWND hwnd = window->GetHandle();
  EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(window->GetHandle(), hwnd);
  EXPECT_EQ(RecordStartingWith("consumed"), std::vector<std::string>{"consumed " + std::to_string(WM_CLOSE)});
}

// Not consumed, WM_CLOSE destroys the window: the view controller goes with it; the class stays
// registered while the object lives and is unregistered when the last object goes.
TEST_F(MessageTest, CloseDestroysTheWindowAndTheLastObjectUnregistersTheClass) {
  std::unique_ptr<TesselWindow> window = Open();
  HWND hwnd = window->GetHandle();
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(window->GetHandle(), nullptr);
  EXPECT_EQ(RecordStartingWith("view controller released").size(), 1u);
  EXPECT_TRUE(Win32Window::ClassRegistered());
  window.reset();
  EXPECT_FALSE(Win32Window::ClassRegistered());
  WNDCLASSW info{};
  EXPECT_FALSE(GetClassInfoW(GetModuleHandleW(nullptr), L"TESSEL_RUNNER_WIN32_WINDOW", &info));
}

TEST_F(MessageTest, AFontChangeMakesTheEngineReloadTheSystemFonts) {
  std::unique_ptr<TesselWindow> window = Open();
  EXPECT_TRUE(RecordStartingWith("fonts reloaded").empty());
  SendMessageW(window->GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(RecordStartingWith("fonts reloaded").size(), 1u);
  SendMessageW(window->GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(RecordStartingWith("fonts reloaded").size(), 2u);
}

TEST_F(MessageTest, ADensityChangeAppliesTheSuggestedRectangleExactly) {
  std::unique_ptr<TesselWindow> window = Open();
  for (const RECT& suggested : {RECT{30, 40, 1630, 940}, RECT{7, 9, 1927, 1089}, RECT{12, 12, 1292, 732}}) {
    RECT copy = suggested;
    EXPECT_EQ(SendMessageW(window->GetHandle(), WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&copy)), 0);
    RECT outer{};
    GetWindowRect(window->GetHandle(), &outer);
    EXPECT_EQ(outer.left, suggested.left);
    EXPECT_EQ(outer.top, suggested.top);
    EXPECT_EQ(outer.right, suggested.right);
    EXPECT_EQ(outer.bottom, suggested.bottom);
  }
}

TEST_F(MessageTest, ASizeChangeMovesTheViewOverTheClientArea) {
  std::unique_ptr<TesselWindow> window = Open();
  HWND hwnd = window->GetHandle();
  HWND view = GetWindow(hwnd, GW_CHILD);
  ASSERT_NE(view, nullptr);
  const auto expectCovered = [&](const char* when) {
    RECT client{};
    GetClientRect(hwnd, &client);
    RECT child{};
    GetWindowRect(view, &child);
    MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&child), 2);
    EXPECT_EQ(child.left, client.left) << when;
    EXPECT_EQ(child.top, client.top) << when;
    EXPECT_EQ(child.right, client.right) << when;
    EXPECT_EQ(child.bottom, client.bottom) << when;
  };
  expectCovered("at creation");
  SetWindowPos(hwnd, nullptr, 0, 0, 900, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  expectCovered("after a resize");
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_LT(client.right, 900);
  SetWindowPos(hwnd, nullptr, 0, 0, 1500, 1000, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  expectCovered("after a second resize");
}

// ---------------------------------------------------------------------------------------------
// Title-bar theme

struct AttributeCall {
  HWND window;
  DWORD attribute;
  DWORD size;
  BOOL value;
};
std::vector<AttributeCall> g_attribute_calls;

HRESULT WINAPI RecordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  g_attribute_calls.push_back({window, attribute, size, size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1});
  return S_OK;
}

class ThemeTest : public MessageTest {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  void SetUp() override {
    MessageTest::SetUp();
    g_attribute_calls.clear();
    runner::SetWindowAttributeSetter(&RecordAttribute);
  }
  void TearDown() override {
    runner::SetWindowAttributeSetter(nullptr);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
  }
  static void SetLightTheme(int value) {
    if (value < 0) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
      return;
    }
    const DWORD data = static_cast<DWORD>(value);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &data, sizeof(data)),
              ERROR_SUCCESS);
  }
};

TEST_F(ThemeTest, TheTitleBarFollowsAppsUseLightTheme) {
  struct Case {
    int light;  // -1: missing
    std::vector<BOOL> dark;
  };
  for (const Case& c : std::vector<Case>{{0, {TRUE}}, {1, {FALSE}}, {2, {FALSE}}, {-1, {}}}) {
    SetLightTheme(c.light);
    g_attribute_calls.clear();
    std::unique_ptr<TesselWindow> window = Open();
    std::vector<BOOL> dark;
    for (const AttributeCall& call : g_attribute_calls) {
      EXPECT_EQ(call.window, window->GetHandle());
      EXPECT_EQ(call.attribute, 20u);
      EXPECT_EQ(call.size, 4u);
      dark.push_back(call.value);
    }
    EXPECT_EQ(dark, c.dark) << "AppsUseLightTheme " << c.light;
  }
}

// A change of the setting while the window is open takes effect on the next colorization change.
TEST_F(ThemeTest, AColorizationChangeReadsTheSettingAgain) {
  SetLightTheme(1);
  std::unique_ptr<TesselWindow> window = Open();
  SetLightTheme(0);
  SendMessageW(window->GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  SetLightTheme(1);
  SendMessageW(window->GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  SetLightTheme(-1);
  SendMessageW(window->GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  std::vector<BOOL> dark;
  for (const AttributeCall& call : g_attribute_calls) dark.push_back(call.value);
  EXPECT_EQ(dark, (std::vector<BOOL>{FALSE, TRUE, FALSE}));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Console

// For the length of a test, a console of this process's own (Wine gives a process started from a
// pipe none that can be read back) or none at all; the standard handles come back afterwards.
class OwnConsole {
 public:
  explicit OwnConsole(bool make) {
    for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) saved_.push_back(GetStdHandle(id));
    FreeConsole();
    made_ = make && AllocConsole() != FALSE;
  }
  ~OwnConsole() {
    FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
  }
  bool made() const { return made_; }
  // Every character of the screen buffer.
  std::wstring Text() const {
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) return {};
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::wstring text;
    if (GetConsoleScreenBufferInfo(output, &info)) {
      const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
      text.resize(cells);
      DWORD read = 0;
      ReadConsoleOutputCharacterW(output, text.data(), cells, COORD{0, 0}, &read);
      text.resize(read);
    }
    CloseHandle(output);
    return text;
  }

 private:
  std::vector<HANDLE> saved_;
  bool made_ = false;
};

using ConsoleTest = StandinTest;

// Started from a console program, the program attaches to that console and the engine's output
// reaches it. The program starts without a console of its own, as a graphical program does on
// Windows (Wine would otherwise hand it the parent's). Wine's C runtime cannot reopen a stream on
// "CONOUT$", so what is read back is the line the engine writes to the console itself.
TEST_F(ConsoleTest, OutputReachesTheParentsConsole) {
  OwnConsole console(true);
  ASSERT_TRUE(console.made()) << "AllocConsole failed under Wine: " << GetLastError();
  environment_.Set(L"TESSEL_STANDIN_CLOSE_AFTER_FRAME", L"1");
  const std::wstring marker = L"console-marker-" + std::to_wstring(GetTickCount());
  environment_.Set(L"TESSEL_STANDIN_PRINT", marker);
  const Ended ended = RunProgram(L"", folder_, DETACHED_PROCESS);
  ASSERT_TRUE(ended.ended);
  EXPECT_EQ(ended.code, 0u);
  const std::wstring text = console.Text();
  EXPECT_NE(text.find(marker + L" (console)"), std::wstring::npos) << runner::Utf8FromUtf16(text.c_str());
  EXPECT_EQ(RecordStartingWith("streams resynchronised").size(), 1u);
}

// Without a console to attach to (and no debugger), none is made and the engine's streams are
// left alone.
TEST_F(ConsoleTest, WithoutAParentConsoleNoneIsMade) {
  OwnConsole none(false);
  environment_.Set(L"TESSEL_STANDIN_CLOSE_AFTER_FRAME", L"1");
  const Ended ended = RunProgram(L"", folder_, DETACHED_PROCESS);
  ASSERT_TRUE(ended.ended);
  EXPECT_EQ(ended.code, 0u);
  EXPECT_TRUE(RecordStartingWith("streams resynchronised").empty());
}

}  // namespace
