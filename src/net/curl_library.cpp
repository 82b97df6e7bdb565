// libcurl and what it pulls in (LDAP, Kerberos, GnuTLS, SSH, IDN...) cost several MiB of
// resident memory merely by being mapped and relocated, before any alert is relayed. So the
// service does not link it: these definitions stand in for the libcurl entry points it uses,
// load the library on the first call, and forward to the real ones.
#define CURL_DISABLE_TYPECHECK
#include "net/curl_library.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>

#include "relay/log.hpp"

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

std::mutex loadMutex;
std::atomic<void*> loadedLibrary{nullptr};

// Loading opens the library's files, and starting the client takes a few descriptors more. Kept
// from start-up and freed for that moment, these let the first alert get them even while
// callers hold every other descriptor.
std::array<int, 8> reservedDescriptors = [] {
  std::array<int, 8> reserved;
  for (int& fd : reserved) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return reserved;
}();

void releaseReservedDescriptors() {
  for (int& fd : reservedDescriptors) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Every outbound call loads the library first (loadCurlLibrary), so getting here without it, or
// with a library that lacks an entry point, is a broken installation.
[[noreturn]] void missing(const std::string& what) {
  relay::logLine({"HTTP client library unavailable:", what});
  std::abort();
}

void* library() {
  if (relay::Status loaded = net::loadCurlLibrary(); !loaded) missing(loaded.error().text);
  return loadedLibrary.load(std::memory_order_acquire);
}

template <class Function>
Function* entry(const char* name) {
  void* found = dlsym(library(), name);
  if (found == nullptr) missing(std::string(kLibraryName) + " has no " + name);
  return reinterpret_cast<Function*>(found);
}

// Each entry point is resolved on its own first call and kept.
#define CURL_FORWARD(name) static auto* const real = entry<decltype(::name)>(#name)

// The value of a variadic option call, read by the kind its option number encodes.
template <class Option, class Real, class Handle>
auto forwardOption(Real* real, Handle* handle, Option option, va_list args) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(args, long));
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    return real(handle, option, va_arg(args, curl_off_t));
  }
  return real(handle, option, va_arg(args, void*));  // data, text and function pointers
}

}  // namespace

relay::Status net::loadCurlLibrary() {
  if (loadedLibrary.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lock(loadMutex);
  if (loadedLibrary.load(std::memory_order_relaxed) != nullptr) return {};
  releaseReservedDescriptors();
  void* opened = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (opened == nullptr) return relay::Error{dlerror()};
  loadedLibrary.store(opened, std::memory_order_release);
  return {};
}

extern "C" {

CURLcode curl_global_init(long flags) {
  CURL_FORWARD(curl_global_init);
  return real(flags);
}

void curl_global_cleanup(void) {
  CURL_FORWARD(curl_global_cleanup);
  real();
}

void curl_free(void* p) {
  CURL_FORWARD(curl_free);
  real(p);
}

CURL* curl_easy_init(void) {
  CURL_FORWARD(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* easy) {
  CURL_FORWARD(curl_easy_cleanup);
  real(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  CURL_FORWARD(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode rc = forwardOption(real, easy, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  CURL_FORWARD(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  CURLcode rc = real(easy, info, va_arg(args, void*));  // always where to put the answer
  va_end(args);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  CURL_FORWARD(curl_easy_strerror);
  return real(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  CURL_FORWARD(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  CURL_FORWARD(curl_slist_free_all);
  real(list);
}

CURLM* curl_multi_init(void) {
  CURL_FORWARD(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  CURL_FORWARD(curl_multi_cleanup);
  return real(multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  CURL_FORWARD(curl_multi_setopt);
  va_list args;
  va_start(args, option);
  CURLMcode rc = forwardOption(real, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  CURL_FORWARD(curl_multi_add_handle);
  return real(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  CURL_FORWARD(curl_multi_remove_handle);
  return real(multi, easy);
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
  CURL_FORWARD(curl_multi_assign);
  return real(multi, socket, data);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  CURL_FORWARD(curl_multi_socket_action);
  return real(multi, socket, events, running);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  CURL_FORWARD(curl_multi_info_read);
  return real(multi, left);
}

CURLU* curl_url(void) {
  CURL_FORWARD(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  CURL_FORWARD(curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  CURL_FORWARD(curl_url_set);
  return real(url, part, text, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  CURL_FORWARD(curl_url_get);
  return real(url, part, text, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  CURL_FORWARD(curl_url_strerror);
  return real(code);
}

}  // extern "C"
