#pragma once
// Owners of every libcurl handle we make: a set-up that fails half-way, or a transfer left on
// any path, frees what it made without a cleanup call of its own.

#include <curl/curl.h>

#include <memory>

namespace kestrune::http {

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept;
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept;
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_easy_init and curl_multi_init. Throws HttpError (Kind::Transport, no socket error) when
// libcurl makes none.
EasyHandle MakeEasyHandle();
MultiHandle MakeMultiHandle();

}  // namespace kestrune::http
