// AcceptEx and GetAcceptExSockaddrs for Asio, without importing mswsock.dll.
//
// Asio calls both by name, which would put mswsock.dll into the exe's import
// table. mswsock.dll is not a KnownDLL, so the loader would look for it in the
// exe's own folder first: a file of that name planted beside the elevated
// helper would run with its rights. These definitions satisfy the linker
// instead and take the real functions from the socket at run time
// (SIO_GET_EXTENSION_FUNCTION_POINTER, which is how Winsock hands out its
// extensions), so only ws2_32.dll is imported.
#include <winsock2.h>
#include <mswsock.h>

#include <atomic>

namespace {

std::atomic<LPFN_ACCEPTEX> accept_ex{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> get_accept_ex_sockaddrs{nullptr};

template <typename Function>
Function extension_function(SOCKET socket, GUID id) {
  Function function = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes,
               /*lpOverlapped=*/nullptr,
               /*lpCompletionRoutine=*/nullptr) != 0) {
    return nullptr;
  }
  return function;
}

// Both functions of the provider behind `socket`; a later call of either
// finds them stored.
void resolve(SOCKET socket) {
  if (accept_ex.load() == nullptr) {
    accept_ex.store(extension_function<LPFN_ACCEPTEX>(socket, WSAID_ACCEPTEX));
  }
  if (get_accept_ex_sockaddrs.load() == nullptr) {
    get_accept_ex_sockaddrs.store(extension_function<LPFN_GETACCEPTEXSOCKADDRS>(socket, WSAID_GETACCEPTEXSOCKADDRS));
  }
}

}  // namespace

extern "C" BOOL WINAPI AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID output, DWORD receive_length,
                                DWORD local_address_length, DWORD remote_address_length, LPDWORD bytes_received,
                                LPOVERLAPPED overlapped) {
  if (accept_ex.load() == nullptr) resolve(listen_socket);
  const LPFN_ACCEPTEX function = accept_ex.load();
  if (function == nullptr) {
    WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  return function(listen_socket, accept_socket, output, receive_length, local_address_length, remote_address_length,
                  bytes_received, overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID output, DWORD receive_length, DWORD local_address_length,
                                            DWORD remote_address_length, sockaddr** local, LPINT local_length,
                                            sockaddr** remote, LPINT remote_length) {
  if (get_accept_ex_sockaddrs.load() == nullptr) {
    // Normally found by the AcceptEx that filled `output`; else ask a
    // socket of our own.
    const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (socket != INVALID_SOCKET) {
      resolve(socket);
      closesocket(socket);
    }
  }
  const LPFN_GETACCEPTEXSOCKADDRS function = get_accept_ex_sockaddrs.load();
  if (function == nullptr) {
    *local = nullptr;
    *remote = nullptr;
    *local_length = 0;
    *remote_length = 0;
    return;
  }
  function(output, receive_length, local_address_length, remote_address_length, local, local_length, remote,
           remote_length);
}
