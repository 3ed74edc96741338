// The libcurl side of the client (internal to src/net).
//
// TLS sessions and DNS answers are shared between all requests through one CURLSH. Live
// connections are kept in a small pool of multi handles, each request borrowing one for its
// whole run: libcurl 7.88 documents sharing its connection cache between concurrent threads
// as unsafe, so connections are reused per multi handle instead.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace net {

class Transport {
 public:
  explicit Transport(const ClientOptions& options);
  ~Transport();

  // A fresh easy handle with the client's fixed configuration.
  CURL* new_easy();
  CURLM* borrow_multi();
  void give_back(CURLM* multi);

 private:
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_cb(CURL*, curl_lock_data data, void* self);
  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* self);

  const ClientOptions& options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  curl_slist* connect_to_ = nullptr;
  std::vector<void*> extra_anchors_;  // X509*
  std::mutex pool_mu_;
  std::vector<CURLM*> idle_;
};

}  // namespace net
