#pragma once

#include "oxel/core/non_copyable.h"

namespace oxel::memory {

// An intrusive, circular, doubly linked list. Elements derive from List::Entry and carry their own
// links; the list's head is an Entry used as a sentinel. The list keeps no count: its owner counts.
// Not thread safe: the owner serializes.
class List : core::NonCopyable {
 public:
  class Entry : core::NonCopyable {
   public:
    Entry() = default;
    virtual ~Entry() = default;

    // An entry in no list has null links.
    bool IsLinked() const { return next_ != nullptr; }
    Entry* Next() const { return next_; }
    Entry* Prev() const { return prev_; }

    // Takes the entry out of its list and clears its links; nothing happens to an unlinked entry.
    void Unlink() {
      if (!next_) return;
      prev_->next_ = next_;
      next_->prev_ = prev_;
      next_ = prev_ = nullptr;
    }

   private:
    friend class List;
    Entry* next_ = nullptr;
    Entry* prev_ = nullptr;
  };

  List() { head_.next_ = head_.prev_ = &head_; }
  // Entries still in the list are unlinked, not destroyed: the list owns none of them.
  ~List() { Clear(); }

  bool IsEmpty() const { return head_.next_ == &head_; }
  // Null when the list is empty.
  Entry* Front() const { return IsEmpty() ? nullptr : head_.next_; }
  Entry* Back() const { return IsEmpty() ? nullptr : head_.prev_; }
  // The sentinel: iteration runs from Front() until Next() returns End().
  const Entry* End() const { return &head_; }

  // Links an unlinked entry; `entry` must not be in any list.
  void PushBack(Entry& entry) { InsertBefore(head_, entry); }
  void PushFront(Entry& entry) { InsertBefore(*head_.next_, entry); }
  // Links `entry` in front of `position`, which is in this list (or is End()).
  void InsertBefore(Entry& position, Entry& entry) {
    entry.next_ = &position;
    entry.prev_ = position.prev_;
    position.prev_->next_ = &entry;
    position.prev_ = &entry;
  }

  // Take the first or last entry out of the list; null when the list is empty.
  Entry* PopFront() { return Pop(Front()); }
  Entry* PopBack() { return Pop(Back()); }

  void Clear() {
    while (PopFront()) {
    }
  }

 private:
  static Entry* Pop(Entry* entry) {
    if (entry) entry->Unlink();
    return entry;
  }

  Entry head_;
};

}  // namespace oxel::memory
