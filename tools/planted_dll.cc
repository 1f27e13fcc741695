// A DLL to plant beside the exe, named like a DLL the exe could be made to
// take from its own folder (mswsock.dll). When any process loads it, it
// leaves "<its own path>.loaded" behind, so a test sees that the loader took
// it. It exports what a quarry-helper.exe that imported mswsock.dll would
// need, passing the calls on to Winsock's own functions.
#include <winsock2.h>
#include <mswsock.h>

#include <string>

namespace {

template <typename Function>
Function winsock_extension(SOCKET socket, GUID id) {
  Function function = nullptr;
  DWORD bytes = 0;
  WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes, nullptr,
           nullptr);
  return function;
}

LPFN_GETACCEPTEXSOCKADDRS sockaddrs_function = nullptr;

}  // namespace

extern "C" __declspec(dllexport) BOOL WINAPI
    AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID output, DWORD receive_length, DWORD local_length,
             DWORD remote_length, LPDWORD received, LPOVERLAPPED overlapped) {
  const auto function = winsock_extension<LPFN_ACCEPTEX>(listen_socket, WSAID_ACCEPTEX);
  sockaddrs_function = winsock_extension<LPFN_GETACCEPTEXSOCKADDRS>(listen_socket, WSAID_GETACCEPTEXSOCKADDRS);
  if (function == nullptr) return FALSE;
  return function(listen_socket, accept_socket, output, receive_length, local_length, remote_length, received,
                  overlapped);
}

extern "C" __declspec(dllexport) VOID WINAPI
    GetAcceptExSockaddrs(PVOID output, DWORD receive_length, DWORD local_length, DWORD remote_length, sockaddr** local,
                         LPINT local_size, sockaddr** remote, LPINT remote_size) {
  if (sockaddrs_function == nullptr) return;
  sockaddrs_function(output, receive_length, local_length, remote_length, local, local_size, remote, remote_size);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const std::wstring marker = std::wstring(path, n) + L".loaded";
      HANDLE file =
          CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  }
  return TRUE;
}
