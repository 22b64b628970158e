#pragma once
// What a download of the patch pass leaves beside its target, and when it is kept: a transfer
// that broke off keeps its partial for the next attempt to resume; anything else that fails, and
// every unpacking, leaves nothing behind.

#include <exception>
#include <optional>
#include <string>

#include "MirrorChoice.h"

namespace kestrune {

// Removes the complete .lzma at `path` (native), its partial and its resume record; what is not
// there is no failure.
void RemoveDownloadTemporaries(const std::string& path) noexcept;

// Whether the partial of a transfer that failed with `error` is worth resuming: the connection
// broke or was closed (a Cancel among them), or the server answered 5xx, all of which a later
// attempt may get past. A 4xx, a body past its bound or a file error leaves nothing to resume.
bool WorthResuming(const std::exception_ptr& error) noexcept;

// What the place that served a transfer failed with `error` is to blame for: no answer (a broken,
// refused or timed-out connection, a failed handshake), an answer that is no success, or a body
// past its bound; none for a failure that would be the same anywhere (a refused write, a full
// disk, a Cancel's closed connection is the caller's to tell).
std::optional<MirrorChoice::Failure> PlaceFault(const std::exception_ptr& error) noexcept;

}  // namespace kestrune
