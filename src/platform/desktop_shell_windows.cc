// Windows: starting a program through the desktop's shell, so that it runs
// with the shell's token (the user's ordinary one) rather than an elevated
// caller's. The shell's own ShellExecute is reached as Microsoft documents
// it for this: IShellWindows finds the desktop window, its top-level browser
// gives the desktop's folder view, whose Application is IShellDispatch2.
//
// user32, ole32 and oleaut32 are loaded from System32 only when an elevated
// process restarts a program, never imported: Wine's loader, told to search
// System32 only (our DependentLoadFlags), takes the prefix's placeholder
// files for them at start-up and the exe would not start.
//
// The client is started at the desktop shell's own user and level
// (windows_rules.h: restart_route): the shell's process is the owner of
// the shell window (GetShellWindow), or, where there is none, of the
// window the shell's ShellWindows gives for the desktop. Wine (checked on
// Wine 8) has no shell window; its explorer.exe answers ShellWindows and
// runs with the one token every process shares, so there the client is
// started as this process.
//
// The COM part runs on a worker thread, waited for SHELL_START_BOUND:
// cross-process COM calls into Explorer block as long as Explorer's thread
// does, and ShellExecute may wait on UI. A shell route that fails or does
// not answer is final: nothing else is started.
#include <windows.h>
// after windows.h:
#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/bounded_call.h"
#include "platform/platform.h"
#include "platform/windows_io.h"
#include "platform/windows_rules.h"

namespace quarry::platform {
namespace {

// Releases a COM interface it holds.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T** put() { return &p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The few functions of user32, ole32 and oleaut32 the shell route needs,
// from System32, loaded on first use; any of them missing: no shell route.
struct ShellLibraries {
  decltype(&GetShellWindow) get_shell_window = nullptr;
  decltype(&GetWindowThreadProcessId) get_window_thread_process_id = nullptr;
  decltype(&CoInitializeEx) co_initialize = nullptr;
  decltype(&CoUninitialize) co_uninitialize = nullptr;
  decltype(&CoCreateInstance) co_create_instance = nullptr;
  decltype(&SysAllocString) sys_alloc_string = nullptr;
  decltype(&SysFreeString) sys_free_string = nullptr;
  decltype(&VariantInit) variant_init = nullptr;
  decltype(&VariantClear) variant_clear = nullptr;

  bool complete() const {
    return get_shell_window && get_window_thread_process_id && co_initialize && co_uninitialize && co_create_instance &&
           sys_alloc_string && sys_free_string && variant_init && variant_clear;
  }

  static const ShellLibraries& get() {
    static const ShellLibraries libraries = [] {
      ShellLibraries l;
      const auto load = [](const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); };
      const auto find = [](HMODULE module, const char* name, auto& function) {
        if (module != nullptr) {
          function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
              reinterpret_cast<void*>(GetProcAddress(module, name)));
        }
      };
      const HMODULE user32 = load(L"user32.dll"), ole32 = load(L"ole32.dll"), oleaut32 = load(L"oleaut32.dll");
      find(user32, "GetShellWindow", l.get_shell_window);
      find(user32, "GetWindowThreadProcessId", l.get_window_thread_process_id);
      find(ole32, "CoInitializeEx", l.co_initialize);
      find(ole32, "CoUninitialize", l.co_uninitialize);
      find(ole32, "CoCreateInstance", l.co_create_instance);
      find(oleaut32, "SysAllocString", l.sys_alloc_string);
      find(oleaut32, "SysFreeString", l.sys_free_string);
      find(oleaut32, "VariantInit", l.variant_init);
      find(oleaut32, "VariantClear", l.variant_clear);
      return l;
    }();
    return libraries;
  }
};

// A BSTR variant it frees.
class TextVariant {
 public:
  explicit TextVariant(const std::wstring& text) {
    ShellLibraries::get().variant_init(&v_);
    v_.vt = VT_BSTR;
    v_.bstrVal = ShellLibraries::get().sys_alloc_string(text.c_str());
  }
  ~TextVariant() { ShellLibraries::get().variant_clear(&v_); }
  TextVariant(const TextVariant&) = delete;
  TextVariant& operator=(const TextVariant&) = delete;
  VARIANT& get() { return v_; }

 private:
  VARIANT v_;
};

// What the restart compares of a process's token.
struct TokenFacts {
  std::vector<unsigned char> user;  // TOKEN_USER
  DWORD session = 0;
  bool elevated = false;
};

std::optional<TokenFacts> token_facts(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  windows::UniqueHandle owned(token);
  TokenFacts facts;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  facts.user.resize(size);
  TOKEN_ELEVATION elevation{};
  if (size < sizeof(TOKEN_USER) || !GetTokenInformation(token, TokenUser, facts.user.data(), size, &size) ||
      !GetTokenInformation(token, TokenSessionId, &facts.session, sizeof facts.session, &size) ||
      !GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return std::nullopt;
  }
  facts.elevated = elevation.TokenIsElevated != 0;
  return facts;
}

// The process behind the shell's desktop `window` against this one;
// nothing when there is no window or no process behind it.
std::optional<windows_rules::ShellPeer> shell_peer(HWND window) {
  if (window == nullptr) return std::nullopt;
  DWORD pid = 0;
  ShellLibraries::get().get_window_thread_process_id(window, &pid);
  if (pid == 0) return std::nullopt;
  windows::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  const std::optional<TokenFacts> ours = token_facts(GetCurrentProcess());
  const std::optional<TokenFacts> theirs = process ? token_facts(process.get()) : std::nullopt;
  if (!ours || !theirs) return windows_rules::ShellPeer{false, false};  // another user's, as far as we know
  const auto sid = [](const TokenFacts& f) { return reinterpret_cast<const TOKEN_USER*>(f.user.data())->User.Sid; };
  return windows_rules::ShellPeer{EqualSid(sid(*ours), sid(*theirs)) && ours->session == theirs->session,
                                  ours->elevated == theirs->elevated};
}

// This process's token, as the restart decides by it. An elevated token
// whose kind cannot be read is taken for a split one.
windows_rules::TokenKind this_token_kind() {
  using windows_rules::TokenKind;
  if (!process_is_elevated()) return TokenKind::unelevated;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return TokenKind::elevated_split;
  windows::UniqueHandle owned(token);
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size)) return TokenKind::elevated_split;
  return type == TokenElevationTypeDefault ? TokenKind::elevated_alone : TokenKind::elevated_split;
}

// The shell route. `known`: the shell window's process against this one,
// when there is a shell window; otherwise the window ShellWindows gives for
// the desktop decides first. `asked` is set just before ShellExecute is
// called: from then on a call that does not answer may still start the
// program.
windows_rules::ShellOutcome shell_execute_through_desktop(const std::wstring& program, const std::wstring& directory,
                                                          windows_rules::TokenKind token,
                                                          std::optional<windows_rules::ShellPeer> known,
                                                          std::atomic<bool>& asked) {
  using windows_rules::ShellOutcome;
  const ShellOutcome not_found = known ? ShellOutcome::refused : ShellOutcome::no_shell;
  const ShellLibraries& l = ShellLibraries::get();
  ComPtr<IShellWindows> windows;
  if (FAILED(l.co_create_instance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                  reinterpret_cast<void**>(windows.put())))) {
    return not_found;
  }
  VARIANT location, root;
  l.variant_init(&location);
  l.variant_init(&root);
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  long window = 0;
  ComPtr<IDispatch> desktop;
  if (windows->FindWindowSW(&location, &root, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, desktop.put()) != S_OK ||
      !desktop) {
    return not_found;
  }
  if (!known) {
    switch (windows_rules::restart_route(token, shell_peer(reinterpret_cast<HWND>(static_cast<LONG_PTR>(window))))) {
      case windows_rules::RestartRoute::as_this_process:
        return ShellOutcome::same_level;
      case windows_rules::RestartRoute::not_started:
        return ShellOutcome::no_shell;
      case windows_rules::RestartRoute::through_shell:
        break;
    }
  }
  ComPtr<IServiceProvider> services;
  ComPtr<IShellBrowser> browser;
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  ComPtr<IShellFolderViewDual> folder_view;
  ComPtr<IDispatch> application;
  ComPtr<IShellDispatch2> shell;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(services.put()))) ||
      FAILED(
          services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.put()))) ||
      FAILED(browser->QueryActiveShellView(view.put())) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.put()))) ||
      FAILED(background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(folder_view.put()))) ||
      FAILED(folder_view->get_Application(application.put())) ||
      FAILED(application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(shell.put())))) {
    return ShellOutcome::refused;
  }
  BSTR file = l.sys_alloc_string(program.c_str());
  TextVariant arguments(L""), working_directory(directory), operation(L"");
  VARIANT show;
  l.variant_init(&show);
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  asked = true;
  const HRESULT started = shell->ShellExecute(file, arguments.get(), working_directory.get(), operation.get(), show);
  l.sys_free_string(file);
  return SUCCEEDED(started) ? ShellOutcome::started : ShellOutcome::refused;
}

// The shell route on a worker thread of its own (a COM apartment of its
// own), waited for at most SHELL_START_BOUND.
windows_rules::ShellOutcome start_through_shell(const std::wstring& program, const std::wstring& directory,
                                                windows_rules::TokenKind token,
                                                std::optional<windows_rules::ShellPeer> known) {
  using windows_rules::ShellOutcome;
  auto asked = std::make_shared<std::atomic<bool>>(false);
  const std::optional<ShellOutcome> outcome = call_with_bound<ShellOutcome>(
      [program, directory, token, known, asked] {
        const ShellLibraries& l = ShellLibraries::get();
        const HRESULT com = l.co_initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const ShellOutcome result = shell_execute_through_desktop(program, directory, token, known, *asked);
        if (SUCCEEDED(com)) l.co_uninitialize();
        return result;
      },
      SHELL_START_BOUND);
  if (outcome) return *outcome;
  return *asked ? ShellOutcome::no_answer_to_start : ShellOutcome::no_answer;
}

}  // namespace

Status spawn_detached_at_user_level(const std::string& program, const std::string& working_directory) {
  using windows_rules::RestartRoute;
  using windows_rules::ShellOutcome;
  const windows_rules::TokenKind token = this_token_kind();
  // An unelevated process asks no shell and loads nothing for it.
  if (token == windows_rules::TokenKind::unelevated) return spawn_detached(program, {}, working_directory);
  const ShellLibraries& l = ShellLibraries::get();
  const std::string not_started = "'" + program + "' was not restarted: ";
  if (!l.complete()) return make_error(not_started + "the desktop's shell cannot be reached.");
  const std::optional<windows_rules::ShellPeer> known = shell_peer(l.get_shell_window());
  if (known && windows_rules::restart_route(token, known) == RestartRoute::as_this_process) {
    return spawn_detached(program, {}, working_directory);
  }
  switch (start_through_shell(windows::wide(program), windows::wide(working_directory), token, known)) {
    case ShellOutcome::started:
      return {};
    case ShellOutcome::same_level:
      return spawn_detached(program, {}, working_directory);
    case ShellOutcome::no_shell:
      return make_error(not_started + "no desktop shell runs in this session.");
    case ShellOutcome::refused:
      return make_error(not_started + "the desktop's shell did not start it.");
    case ShellOutcome::no_answer:
    case ShellOutcome::no_answer_to_start:
      break;
  }
  return make_error(not_started + "the desktop's shell did not answer in time.");
}

}  // namespace quarry::platform
