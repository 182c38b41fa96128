#pragma once

// Whether the calling thread is inside an event of an engine's link. A link waits for its own
// events when it is destroyed, so it must never be destroyed on such a thread.

namespace oxel::metatrader::engine_callbacks {

// Marks the calling thread as inside a link event for the life of the object.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

bool IsInsideLinkEvent();

}  // namespace oxel::metatrader::engine_callbacks
