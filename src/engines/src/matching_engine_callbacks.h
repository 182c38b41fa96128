#pragma once

// Which engine's transport event the calling thread is in, so that an engine released during one of
// its own events knows not to destroy its transport on that thread.

namespace oxel::metatrader {
class IMatchingEngine;
}  // namespace oxel::metatrader

namespace oxel::metatrader::engine_callbacks {

// Marks the calling thread as inside an event of `engine`'s link for the life of the object.
class Scope {
 public:
  explicit Scope(const IMatchingEngine* engine);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const IMatchingEngine* previous_;
};

bool IsInsideCallbackOf(const IMatchingEngine* engine);

}  // namespace oxel::metatrader::engine_callbacks
