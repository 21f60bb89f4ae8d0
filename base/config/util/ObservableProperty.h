#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace zv {

// A doubly linked list whose nodes are shared, so a node handed out stays valid while it is
// unlinked. Back links are weak; only the forward chain owns nodes.
template <typename T>
class LinkedList {
 public:
  struct Node {
    T value;
    std::weak_ptr<Node> previous;
    std::shared_ptr<Node> next;

    explicit Node(T v) : value(std::move(v)) {}
    // Releases the chain behind it in a loop, so a long list never frees recursively.
    ~Node() {
      auto following = std::move(next);
      while (following && following.use_count() == 1) following = std::move(following->next);
    }
  };

  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  std::shared_ptr<Node> append(T value) {
    auto node = std::make_shared<Node>(std::move(value));
    node->previous = lastNode_;
    if (lastNode_) lastNode_->next = node;
    lastNode_ = node;
    if (!firstNode_) firstNode_ = node;
    return node;
  }

  void remove(const std::shared_ptr<Node>& node) {
    auto previous = node->previous.lock();
    if (previous) previous->next = node->next;
    if (node->next) node->next->previous = previous;
    if (node == firstNode_) firstNode_ = node->next;
    if (node == lastNode_) lastNode_ = previous;
    node->next.reset();
    node->previous.reset();
  }

  // Calls the action for each element from first to last; the step to the following node is
  // taken as the element is yielded, so an action may unlink its own node.
  template <typename Action>
  void forEach(Action&& action) const {
    auto current = firstNode_;
    while (current) {
      auto following = current->next;
      action(current->value);
      current = std::move(following);
    }
  }

  const std::shared_ptr<Node>& firstNode() const { return firstNode_; }
  const std::shared_ptr<Node>& lastNode() const { return lastNode_; }

 private:
  std::shared_ptr<Node> firstNode_;
  std::shared_ptr<Node> lastNode_;
};

// Removes its handler when invalidated or destroyed, whichever comes first.
class PropertyObservation {
 public:
  PropertyObservation() = default;
  explicit PropertyObservation(std::function<void()> closure) : closure_(std::move(closure)) {}
  PropertyObservation(PropertyObservation&& other) noexcept
      : closure_(std::exchange(other.closure_, nullptr)) {}
  PropertyObservation& operator=(PropertyObservation&& other) noexcept {
    if (this != &other) {
      invalidate();
      closure_ = std::exchange(other.closure_, nullptr);
    }
    return *this;
  }
  ~PropertyObservation() { invalidate(); }

  void invalidate() {
    if (auto closure = std::exchange(closure_, nullptr)) closure();
  }

 private:
  std::function<void()> closure_;
};

// A value that calls every registered handler with (old, new) on each assignment, equal
// values included. Copies share the handlers but not the value. Not locked: the owner
// serialises assignment and registration.
template <typename T>
class ObservableProperty {
 public:
  using Handler = std::function<void(const T& oldValue, const T& newValue)>;

  explicit ObservableProperty(T value)
      : wrappedValue_(std::move(value)), observations_(std::make_shared<LinkedList<Handler>>()) {}

  const T& wrappedValue() const { return wrappedValue_; }

  void setWrappedValue(T newValue) {
    T oldValue = std::exchange(wrappedValue_, std::move(newValue));
    observations_->forEach([&](const Handler& handler) { handler(oldValue, wrappedValue_); });
  }

  [[nodiscard]] PropertyObservation observe(Handler handler) {
    auto node = observations_->append(std::move(handler));
    std::weak_ptr<LinkedList<Handler>> box = observations_;
    return PropertyObservation([box, node] {
      if (auto list = box.lock()) list->remove(node);
    });
  }

 private:
  T wrappedValue_;
  std::shared_ptr<LinkedList<Handler>> observations_;
};

}  // namespace zv
