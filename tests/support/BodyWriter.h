#pragma once
// Writes a download's partial as DownloadPool does, telling a GrowingBody of every step, so that
// a test drives a follower with the bytes and the moments it chooses.

#include <cstdint>
#include <string>
#include <utility>

#include "Platform.h"
#include "http/DownloadPool.h"
#include "http/GrowingBody.h"

namespace kestrune::test {

class BodyWriter {
 public:
  BodyWriter(GrowingBody& body, std::string path) : body_(body), path_(std::move(path)) {}

  // A fresh, empty partial.
  void StartOver() {
    body_.StartOver([this] {
      file_ = platform::File();
      platform::RemoveFile(PartialPath(path_));
      file_ = platform::File::CreateNew(PartialPath(path_));
    });
    size_ = 0;
  }
  void Write(const std::string& bytes) {
    file_.Write(bytes.data(), bytes.size());
    size_ += static_cast<std::int64_t>(bytes.size());
    body_.Grew(size_);
  }
  // The partial becomes the job's file.
  void Arrive() {
    file_.Close();
    body_.Arrive([this] { platform::ReplaceFile(PartialPath(path_), path_); });
  }

 private:
  GrowingBody& body_;
  std::string path_;
  platform::File file_;
  std::int64_t size_ = 0;
};

}  // namespace kestrune::test
