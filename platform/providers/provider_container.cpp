// The node graph behind ProviderContainer: states, dependency edges, listeners, the recompute
// queue and disposal.

#include "platform/providers/provider_core.h"
#include "platform/providers/notifier.h"

#include "platform/async/detach.h"
#include "platform/async/shared_result.h"

#include <QCoro/QCoroTask>

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace platform {
namespace detail {

// Keeps one state per provider in a container and brings it up to date on demand. A read finds or
// creates the state, builds it through its provider core, and the build links it by an edge to
// what it watches. A write stores the value, marks direct dependents dirty, tells listeners and
// then lets settle() recompute the queue; deeper dependents turn dirty when the states they watch
// are rebuilt. Ending a build raises the state's generation, which is how references, keep-alive
// links and notifier instances of that build are recognised as outdated. Callbacks can re-enter
// nearly every step, so methods hold shared pointers and check the status again after running one.
ProviderCore::~ProviderCore() = default;

namespace {
const QString kErrorContext = QStringLiteral("providers");
// The count is raised before it is compared, so 100 builds in a row may each ask for another one;
// the 101st that again changes its input ends in an error.
constexpr int kMaxRebuildsInARow = 100;

void reportError(std::exception_ptr error) { reportUncaughtError(kErrorContext, std::move(error)); }

std::string displayName(const ProviderCore& core) { return core.name.empty() ? std::string("<unnamed>") : core.name; }
}  // namespace

// One watch, shared by the dependencies of `to` and the dependents of `from`. Both node pointers
// are plain, so an edge must be detached before either node goes; disposal takes dependents first
// for this reason.
struct Edge {
  Node* from = nullptr;  // the provider watched
  Node* to = nullptr;    // the provider that watched it
  std::optional<Selector> selector;
  Erased lastSelected;
  std::size_t fromIndex = 0;  // position in from->dependents (removal without a scan)
  bool live = true;           // false once its dependent's build dropped it
};

// Owned by the node's listener list; the Subscription refers to it weakly. `last` is what the
// listener was last given, or null when it subscribed while the provider held an error.
struct ListenerEntry {
  std::weak_ptr<Node> node;
  bool active = true;
  std::optional<Selector> selector;
  Erased last;
  ListenerFn onChange;
};

// State of one provider in one container. `key` is its identity and `builder` the core that runs,
// which differ when the provider is overridden. A stored error goes with a null value.
class Node : public std::enable_shared_from_this<Node> {
 public:
  enum class Status { Unbuilt, Building, Ready, Dirty, Disposed };

  CorePtr key;
  CorePtr builder;
  // Creation order: breaks ties between equal depths in the queue and gives the newest-first order
  // of disposal.
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
  Status status = Status::Unbuilt;
  bool dirtyDuringBuild = false;
  Erased value;
  std::exception_ptr error;
  std::vector<std::shared_ptr<Edge>> dependencies;
  std::vector<std::shared_ptr<Edge>> dependents;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;
  std::vector<std::function<void()>> disposers;
  std::vector<Subscription> ownedSubscriptions;
  std::shared_ptr<void> slot;
  int keepAlive = 0;
  // One more than the deepest state it watches, set after a build: watching states of depth 1 and
  // 3 gives 4, watching nothing gives 1.
  int depth = 0;
  int rebuildsInARow = 0;  // builds that changed what they watched
  bool buildEnded = true;  // no live build (before the first, or after invalidation)

  bool inUse() const { return !listeners.empty() || !dependents.empty() || keepAlive > 0; }
};

class ContainerCore : public std::enable_shared_from_this<ContainerCore> {
 public:
  // Overrides without a target are skipped; of two for the same target, the later one wins.
  explicit ContainerCore(std::vector<Override> overrides) {
    for (auto& o : overrides) {
      if (o.target != nullptr) overrides_[o.target] = std::move(o);
    }
  }

  ~ContainerCore() = default;

  bool disposed = false;
  bool disposing = false;

  std::shared_ptr<Node> find(const CorePtr& key) const {
    auto it = nodes_.find(key.get());
    return it == nodes_.end() ? nullptr : it->second;
  }

  // The builder is chosen here once, so an override holds for the whole life of the node. During
  // disposal existing nodes are still returned, but new ones are refused.
  std::shared_ptr<Node> obtain(const CorePtr& key) {
    if (auto existing = find(key)) return existing;
    if (disposed || disposing) throw std::logic_error("ProviderContainer has been disposed");
    auto node = std::make_shared<Node>();
    node->key = key;
    node->builder = builderFor(key);
    node->sequence = nextSequence_++;
    nodes_.emplace(key.get(), node);
    return node;
  }

  // Ready also covers a build that ended in an error, so callers look at node.error afterwards.
  // Meeting a node that is still Building means that its own build has led back to it.
  void ensureBuilt(Node& node) {
    switch (node.status) {
      case Node::Status::Ready:
        return;
      case Node::Status::Building:
        throw ProviderCycleError(cycleText(node));
      case Node::Status::Disposed:
        throw std::logic_error("provider state has been disposed");
      case Node::Status::Unbuilt:
      case Node::Status::Dirty:
        rebuild(node);
        return;
    }
  }

  void rebuild(Node& node) {
    // Clean-up callbacks and the build itself may dispose this node or release the container;
    // these two pointers keep both alive until the function returns.
    auto keep = node.shared_from_this();
    auto self = shared_from_this();
    const bool first = node.status == Node::Status::Unbuilt;
    // For a dirty node the build has already ended in markDirty(), so this drops just the old
    // edges. The build then watches afresh, and edges it no longer needs do not come back.
    teardown(node);
    // A notifier instance belongs to one build: a rebuild starts from a fresh one, so that an
    // invalidated store loads again instead of keeping what its old instance had done.
    if (!first) node.slot.reset();
    node.buildEnded = false;
    node.status = Node::Status::Building;
    node.dirtyDuringBuild = false;
    // A copy: node.value itself stays in place during a rebuild, so nodeValue() gives the earlier
    // value until the build stores a new one.
    Erased previous = node.error ? nullptr : node.value;
    node.error = nullptr;
    // Must come after teardown(), which can raise the generation; a Ref made earlier would be
    // outdated from the start.
    Ref ref(self, keep, node.generation);
    BuildContext context(node, ref, std::move(previous));
    buildStack_.push_back(&node);
    ++buildDepth_;
    try {
      node.builder->build(context);
    } catch (...) {
      node.value = nullptr;
      node.error = std::current_exception();
    }
    --buildDepth_;
    buildStack_.pop_back();
    // The build may have disposed its own node or the container; setting Ready here would bring a
    // removed node back.
    if (node.status == Node::Status::Disposed) return;
    node.status = Node::Status::Ready;
    int depth = 0;
    for (const auto& edge : node.dependencies) depth = std::max(depth, edge->from->depth);
    node.depth = depth + 1;
    // Something this node watches changed after it was read, so the result may rest on an old
    // value and the build has to run again.
    if (node.dirtyDuringBuild) {
      node.dirtyDuringBuild = false;
      if (++node.rebuildsInARow > kMaxRebuildsInARow) {
        // It would never settle: stop with an error instead of spinning.
        node.rebuildsInARow = 0;
        node.value = nullptr;
        node.error = std::make_exception_ptr(
            std::logic_error("provider " + displayName(*node.key) + " keeps changing what it watches while it is built"));
      } else {
        markDirty(node);
      }
    } else {
      node.rebuildsInARow = 0;
    }
    // Before its first build ends a node can have neither dependents nor listeners, so there is
    // nobody to tell. It may however have been built just for a read, and then it is a candidate
    // for auto-disposal.
    if (first) {
      maybeAutoDispose(node);
    } else {
      // Values are not compared: a rebuild that gives an equal value still makes plain watchers
      // dirty. Watchers with a selector are filtered in changed().
      changed(node);
    }
  }

  // Ends the current build: its generation, keep-alive links, onDispose callbacks (newest
  // first) and listen subscriptions. Its dependency edges stay until the next build, so that
  // what it watched is not auto-disposed while it waits to be recomputed.
  void endBuild(Node& node) {
    if (node.buildEnded) return;
    // Set before the callbacks run, so that a nested call returns at once and the Ref of this
    // build already counts as outdated inside them. markDirty() followed by the teardown in
    // rebuild() thus runs the callbacks once.
    node.buildEnded = true;
    ++node.generation;
    node.keepAlive = 0;
    auto disposers = std::move(node.disposers);
    node.disposers.clear();
    for (auto it = disposers.rbegin(); it != disposers.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
        // One failing callback is reported and the remaining ones still run.
        reportError(std::current_exception());
      }
    }
    auto subscriptions = std::move(node.ownedSubscriptions);
    node.ownedSubscriptions.clear();
    subscriptions.clear();
  }

  // Each edge is marked dead because a changed() loop may still hold a copy of it. A watched node
  // that loses its last user here becomes a candidate; since disposal waits for the timer, a
  // rebuild that watches it again straight away keeps it.
  void dropDependencies(Node& node) {
    auto dependencies = std::move(node.dependencies);
    node.dependencies.clear();
    for (const auto& edge : dependencies) {
      edge->live = false;
      Node* from = edge->from;
      detachEdge(*from, edge);
      maybeAutoDispose(*from);
    }
  }

  // Removes `edge` from the watched node's dependents in constant time (the last one takes its
  // place: the order of dependents carries no meaning).
  static void detachEdge(Node& from, const std::shared_ptr<Edge>& edge) {
    auto& list = from.dependents;
    const std::size_t i = edge->fromIndex;
    // The stored index does not match, for example because the list was cleared in the meantime:
    // fall back to a search, which removes nothing if the edge is gone.
    if (i >= list.size() || list[i] != edge) {
      std::erase(list, edge);
      return;
    }
    // With dependents [A, B, C], removing A moves C into slot 0 and sets its index to 0, leaving
    // [C, B]. Without the new index, a later removal of C would look in the wrong slot.
    if (i + 1 != list.size()) {
      list[i] = std::move(list.back());
      list[i]->fromIndex = i;
    }
    list.pop_back();
  }

  static void attachEdge(Node& from, std::shared_ptr<Edge> edge) {
    edge->fromIndex = from.dependents.size();
    from.dependents.push_back(std::move(edge));
  }

  // The order matters: clean-up callbacks run while the watched states are still linked, and so
  // still in use.
  void teardown(Node& node) {
    endBuild(node);
    dropDependencies(node);
  }

  // The node's value is out of date: end its build now, recompute it in settle() or at its
  // next read.
  void markDirty(Node& node) {
    // The status changes before endBuild(), so that a callback which writes something this node
    // watches finds it already dirty and does not mark it twice.
    node.status = Node::Status::Dirty;
    enqueue(node);
    endBuild(node);
    // endBuild() has set keepAlive to 0, so a node held just by a link can be disposed from here
    // on.
    maybeAutoDispose(node);
  }

  // The node has a new value (or error): dependents become dirty, listeners are told.
  void changed(Node& node) {
    if (disposed || disposing) return;
    auto keep = node.shared_from_this();
    // Callbacks run below (onDispose of dependents, listeners) may change the graph: hold on
    // to every node reached from here.
    std::vector<std::pair<std::shared_ptr<Edge>, std::shared_ptr<Node>>> edges;
    // Pairs each edge with a strong pointer to its dependent, since the edge itself would not keep
    // that node alive.
    edges.reserve(node.dependents.size());
    for (const auto& edge : node.dependents) edges.emplace_back(edge, edge->to->shared_from_this());
    for (const auto& [edge, held] : edges) {
      if (disposed || disposing) return;
      // An earlier callback in this loop may have ended the watch.
      if (!edge->live) continue;
      Node* dependent = held.get();
      // A dirty dependent is already queued, and reads the new value when it is rebuilt.
      if (dependent->status == Node::Status::Dirty || dependent->status == Node::Status::Disposed ||
          dependent->status == Node::Status::Unbuilt) {
        continue;
      }
      // With a length selector, "abc" changing to "xyz" gives 3 both times and the dependent is
      // left alone. If the selector throws, `selected` stays null and the dependent is rebuilt, so
      // that the failure shows up in its own watch. An error of this node skips the filter
      // altogether.
      if (edge->selector && !node.error) {
        Erased selected;
        try {
          selected = edge->selector->select(node.value);
        } catch (...) {
          selected = nullptr;
        }
        if (selected && edge->lastSelected && edge->selector->equal(edge->lastSelected, selected)) continue;
        edge->lastSelected = selected;
      }
      if (dependent->status == Node::Status::Building) {
        // A running build cannot be restarted from here; rebuild() looks at the flag when the
        // build returns.
        dependent->dirtyDuringBuild = true;
        continue;
      }
      markDirty(*dependent);
    }
    // Listeners are not called for an error; dependents were made dirty above and meet it when
    // they read.
    if (node.error) return;
    // A batch delays the listeners, not the marking of dependents. A node is added once per write;
    // endBatch() drops the duplicates.
    if (batchDepth_ > 0) {
      batched_.push_back(node.weak_from_this());
      return;
    }
    notifyListeners(node);
  }

  void notifyListeners(Node& node) {
    auto keep = node.shared_from_this();
    // A copy, because callbacks may subscribe or cancel. The `active` flag stops an entry that was
    // cancelled during this round.
    auto listeners = node.listeners;
    const Erased announced = node.value;
    for (const auto& listener : listeners) {
      // A listener wrote this provider again: that write has told every listener about the
      // newer value, so the rest of this round would only repeat it.
      if (node.value != announced) break;
      if (!listener->active || disposed || disposing || node.status == Node::Status::Disposed) continue;
      if (!node.value) continue;
      try {
        Erased next = node.value;
        if (listener->selector) {
          next = listener->selector->select(node.value);
          if (listener->last && listener->selector->equal(listener->last, next)) continue;
        }
        // `last` moves on before the call. If a listener told of 1 to 2 writes 3 itself, the
        // nested round gives it 2 to 3 rather than 1 to 3.
        Erased previous = std::exchange(listener->last, next);
        listener->onChange(previous, next);
      } catch (...) {
        reportError(std::current_exception());
      }
    }
  }

  // The depth is read now and not updated in the queue. A node may be queued twice; settle() skips
  // the entry that finds it no longer dirty.
  void enqueue(Node& node) { queue_.emplace(std::make_pair(node.depth, node.sequence), node.weak_from_this()); }

  // Recomputes queued dirty states that someone listens to or watches, shallowest first.
  void settle() {
    // A nested call does nothing: the settle() already running, or the one that follows the build
    // or batch, picks up the queue.
    if (flushing_ || buildDepth_ > 0 || batchDepth_ > 0 || disposed || disposing) return;
    auto self = shared_from_this();
    flushing_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{flushing_};
    // If B watches A, and C watches both, their depths are 1, 2 and 3. A write to A queues B and
    // C; B is rebuilt first, finds C already dirty, and C then runs once with both new values.
    while (!queue_.empty() && !disposed && !disposing) {
      auto it = queue_.begin();
      auto node = it->second.lock();
      queue_.erase(it);
      if (!node || node->status != Node::Status::Dirty) continue;
      // A dirty state nobody watches leaves the queue without being rebuilt; ensureBuilt()
      // recomputes it at its next read.
      if (!node->listeners.empty() || !node->dependents.empty()) rebuild(*node);
    }
  }

  void beginBatch() { ++batchDepth_; }

  // Closes a batch; the outermost one tells each provider that changed in it once (its
  // listeners get the last value), then recomputes what became dirty.
  void endBatch() {
    // Inner batches just count down, and an end without a matching begin is ignored.
    if (batchDepth_ == 0 || --batchDepth_ > 0) return;
    auto self = shared_from_this();
    auto changedNodes = std::exchange(batched_, {});
    std::vector<Node*> told;
    for (const auto& weak : changedNodes) {
      auto node = weak.lock();
      if (!node || disposed || disposing) continue;
      if (std::find(told.begin(), told.end(), node.get()) != told.end()) continue;
      told.push_back(node.get());
      // A node that turned dirty or failed within the batch is skipped; a dirty one tells its
      // listeners through changed() once it is rebuilt.
      if (node->status != Node::Status::Ready || node->error || !node->value) continue;
      notifyListeners(*node);
    }
    settle();
  }

  void write(Node& node, Erased value, bool fromAsync, std::optional<std::uint64_t> writer = std::nullopt) {
    if (disposed || disposing || node.status == Node::Status::Disposed) return;
    auto keep = node.shared_from_this();
    auto self = shared_from_this();
    // A write during the node's own build just stores the value; rebuild() tells the others
    // afterwards. An asynchronous create function that finishes without suspending comes this way
    // and replaces the loading value.
    if (node.status == Node::Status::Building) {
      if (writer && node.generation != *writer) return;
      node.value = std::move(value);
      node.error = nullptr;
      return;
    }
    if (node.status == Node::Status::Dirty || node.status == Node::Status::Unbuilt) {
      // A pending recompute comes first; a late asynchronous result belongs to the old build.
      if (fromAsync) return;
      // Recomputing first lets the written value stand; otherwise the pending rebuild would
      // overwrite it.
      rebuild(node);
      if (node.status == Node::Status::Disposed) return;
    }
    // A notifier instance of an earlier build writes nothing.
    if (writer && node.generation != *writer) return;
    node.value = std::move(value);
    node.error = nullptr;
    changed(node);
    settle();
  }

  // A dirty or unbuilt node will be computed anyway, and a running build is left alone. The
  // recompute happens at once if the node is listened to or watched, otherwise at its next read.
  void invalidate(Node& node) {
    if (node.status == Node::Status::Ready) {
      markDirty(node);
      settle();
    }
  }

  Subscription addListener(Node& node, const Selector* selector, ListenerFn onChange, bool fireImmediately) {
    auto entry = std::make_shared<ListenerEntry>();
    entry->node = node.weak_from_this();
    if (selector) entry->selector = *selector;
    entry->onChange = std::move(onChange);
    // Records the starting value, so that a listener with a selector is first called when its
    // selected part differs from what it was at subscription.
    if (!node.error && node.value) {
      entry->last = selector ? selector->select(node.value) : node.value;
    }
    node.listeners.push_back(entry);
    // Holds the container and the entry weakly: a Subscription that outlives them does nothing and
    // keeps neither alive.
    Subscription subscription([weakCore = weak_from_this(), weakEntry = std::weak_ptr<ListenerEntry>(entry)] {
      auto core = weakCore.lock();
      auto entry = weakEntry.lock();
      if (!core || !entry || !entry->active) return;
      entry->active = false;
      if (auto node = entry->node.lock()) {
        std::erase(node->listeners, entry);
        core->maybeAutoDispose(*node);
      }
    });
    // The previous value is null here. An exception from this first call reaches the subscriber,
    // while those of later calls are caught and reported.
    if (fireImmediately && entry->last) entry->onChange(nullptr, entry->last);
    return subscription;
  }

  void maybeAutoDispose(Node& node) {
    // Looks at the key, not the builder, so an overridden provider keeps the option it was
    // declared with.
    if (!node.key->autoDispose || disposed || disposing) return;
    if (node.inUse() || node.status == Node::Status::Building || node.status == Node::Status::Disposed) return;
    candidates_.push_back(node.weak_from_this());
    if (autoDisposeScheduled_) return;
    autoDisposeScheduled_ = true;
    // The zero timer runs once control is back in the event loop, so code that reads a provider
    // and then listens to it in the same turn keeps its state. One timer serves all candidates,
    // and Qt drops the call if timerContext_ is destroyed first.
    QTimer::singleShot(0, &timerContext_, [weak = weak_from_this()] {
      if (auto core = weak.lock()) core->runAutoDispose();
    });
  }

  void runAutoDispose() {
    autoDisposeScheduled_ = false;
    auto self = shared_from_this();
    // Disposing a node can release what it watched, which is then added to the list and handled by
    // this same loop.
    while (!candidates_.empty() && !disposed && !disposing) {
      auto node = candidates_.back().lock();
      candidates_.pop_back();
      if (!node || node->status == Node::Status::Disposed || node->status == Node::Status::Building) continue;
      // The node may have gained a listener, a watcher or a link since it was queued.
      if (node->inUse()) continue;
      disposeNode(*node);
    }
    settle();
  }

  void disposeNode(Node& node) {
    if (node.status == Node::Status::Disposed) return;
    auto keep = node.shared_from_this();
    // Dependents go first.
    auto edges = node.dependents;
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a->to->sequence > b->to->sequence; });
    for (const auto& edge : edges) disposeNode(*edge->to);
    teardown(node);
    node.status = Node::Status::Disposed;
    // Subscriptions still held outside then find their entry inactive and do nothing when they are
    // cancelled.
    for (const auto& listener : node.listeners) listener->active = false;
    node.listeners.clear();
    node.dependents.clear();
    node.slot.reset();
    auto it = nodes_.find(node.key.get());
    if (it != nodes_.end() && it->second.get() == &node) nodes_.erase(it);
  }

  void dispose() {
    if (disposed || disposing) return;
    auto self = shared_from_this();
    // While this is set, clean-up callbacks can still read states that exist, but writes are
    // ignored and new states are refused.
    disposing = true;
    std::vector<std::shared_ptr<Node>> all;
    all.reserve(nodes_.size());
    for (const auto& [key, node] : nodes_) all.push_back(node);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->sequence > b->sequence; });
    for (const auto& node : all) disposeNode(*node);
    nodes_.clear();
    queue_.clear();
    candidates_.clear();
    disposing = false;
    disposed = true;
  }

  bool isBuilding() const { return buildDepth_ > 0; }

  // Starts an awaitable clean-up of an ended build; dispose() waits for those still running.
  void startAsyncDisposal(const std::function<QCoro::Task<void>()>& cleanup) {
    // Registered before the clean-up starts, since one that finishes without suspending removes
    // its entry before this function returns.
    auto done = std::make_shared<SharedResult<void>>();
    pendingDisposals_.push_back(done);
    runAsyncDisposal(cleanup, done, weak_from_this());
  }

  // The parameters are taken by value because they must live in the coroutine frame: the caller's
  // function object may be gone after the first suspension. The container is held weakly, so a
  // long clean-up does not keep it alive.
  static QCoro::Task<void> runAsyncDisposal(std::function<QCoro::Task<void>()> cleanup,
                                            std::shared_ptr<SharedResult<void>> done,
                                            std::weak_ptr<ContainerCore> weakCore) {
    try {
      QCoro::Task<void> task = cleanup();
      co_await std::move(task);
    } catch (...) {
      reportError(std::current_exception());
    }
    // Removed before it is completed, so that disposeAsync() does not find it in the list again
    // once its wait is over.
    if (auto core = weakCore.lock()) std::erase(core->pendingDisposals_, done);
    done->complete();
  }

  std::vector<std::shared_ptr<SharedResult<void>>> pendingDisposals() const { return pendingDisposals_; }

 private:
  // An override of the provider itself goes before one of its family; without either, the provider
  // builds itself.
  CorePtr builderFor(const CorePtr& key) const {
    auto it = overrides_.find(key.get());
    if (it != overrides_.end() && !it->second.family) return it->second.replacement;
    if (key->family != nullptr) {
      auto fit = overrides_.find(key->family);
      if (fit != overrides_.end() && fit->second.family) return fit->second.familyReplacement(*key);
    }
    return key;
  }

  std::string cycleText(const Node& repeated) const {
    std::string text = "Provider dependency cycle: ";
    // Starts at the first occurrence: with A, B, C on the stack and B met again, the text reads "B
    // -> C -> B", without A.
    auto it = std::find(buildStack_.begin(), buildStack_.end(), &repeated);
    for (; it != buildStack_.end(); ++it) text += displayName(*(*it)->key) + " -> ";
    text += displayName(*repeated.key);
    return text;
  }

  std::unordered_map<const void*, Override> overrides_;
  // The plain pointer keys stay valid because each node holds its provider core through `key`.
  std::unordered_map<const ProviderCore*, std::shared_ptr<Node>> nodes_;
  std::multimap<std::pair<int, std::uint64_t>, std::weak_ptr<Node>> queue_;
  std::vector<std::weak_ptr<Node>> candidates_;
  std::vector<Node*> buildStack_;
  std::uint64_t nextSequence_ = 1;
  int buildDepth_ = 0;
  int batchDepth_ = 0;
  std::vector<std::weak_ptr<Node>> batched_;  // changed while a batch was open, in order
  std::vector<std::shared_ptr<SharedResult<void>>> pendingDisposals_;
  bool flushing_ = false;
  bool autoDisposeScheduled_ = false;
  QObject timerContext_;
};

// ---- BuildContext ----

void BuildContext::setValue(Erased value) const {
  node_.value = std::move(value);
  node_.error = nullptr;
}

void BuildContext::setError(std::exception_ptr error) const {
  node_.value = nullptr;
  node_.error = std::move(error);
}

// Returned by reference so that a notifier build can place its instance straight into the node.
std::shared_ptr<void>& BuildContext::slot() const { return node_.slot; }

// ---- container entry points ----

namespace {
std::shared_ptr<ContainerCore> requireCore(const std::shared_ptr<ContainerCore>& core) {
  if (!core) throw std::logic_error("ProviderContainer is gone");
  return core;
}

Erased valueOf(ContainerCore& core, Node& node, const Selector* selector) {
  core.ensureBuilt(node);
  // The stored error is thrown again at each read until a rebuild or a write replaces it.
  if (node.error) std::rethrow_exception(node.error);
  return selector ? selector->select(node.value) : node.value;
}

// The gate for operations bound to one build. The generation rises as soon as a node is marked
// dirty, so an old Ref is refused even before the rebuild has run.
std::shared_ptr<Node> currentNode(const std::shared_ptr<ContainerCore>& core, const NodeRef& ref,
                                  std::uint64_t generation) {
  auto node = ref.node.lock();
  if (!core || core->disposed || !node || node->status == Node::Status::Disposed || node->generation != generation) {
    throw std::logic_error("Ref used after its provider was recomputed or disposed");
  }
  return node;
}
}  // namespace

Erased containerRead(const std::shared_ptr<ContainerCore>& coreIn, const CorePtr& provider, const Selector* selector) {
  auto core = requireCore(coreIn);
  auto node = core->obtain(provider);
  core->ensureBuilt(*node);
  // Changes further up may not have reached this node yet, as each rebuild marks just its direct
  // dependents. If settling leaves this one dirty with nobody watching it, the next line builds
  // it.
  core->settle();
  if (node->status == Node::Status::Dirty) core->ensureBuilt(*node);
  return valueOf(*core, *node, selector);
}

Subscription containerListen(const std::shared_ptr<ContainerCore>& coreIn, const CorePtr& provider,
                             const Selector* selector, ListenerFn onChange, bool fireImmediately) {
  auto core = requireCore(coreIn);
  auto node = core->obtain(provider);
  core->ensureBuilt(*node);
  // Subscribed before settle(), so that the node counts as watched there and the listener hears of
  // a pending recompute.
  auto subscription = core->addListener(*node, selector, std::move(onChange), fireImmediately);
  core->settle();
  return subscription;
}

NodeRef containerNode(const std::shared_ptr<ContainerCore>& coreIn, const CorePtr& provider) {
  auto core = requireCore(coreIn);
  auto node = core->obtain(provider);
  core->ensureBuilt(*node);
  core->settle();
  // The returned reference is weak and does not count as use, so an auto-dispose state without
  // listeners is queued for disposal again.
  core->maybeAutoDispose(*node);
  return NodeRef{core, node};
}

void containerInvalidate(const std::shared_ptr<ContainerCore>& coreIn, const CorePtr& provider) {
  auto core = requireCore(coreIn);
  if (auto node = core->find(provider)) core->invalidate(*node);
}

bool containerExists(const std::shared_ptr<ContainerCore>& core, const CorePtr& provider) {
  return core && core->find(provider) != nullptr;
}

Erased nodeValue(const NodeRef& ref) {
  auto core = ref.container.lock();
  auto node = ref.node.lock();
  if (!core || !node || node->status == Node::Status::Disposed) throw std::logic_error("provider state is gone");
  // Lets a notifier read its own state inside build(), where ensureBuilt() would report a cycle.
  if (node->status == Node::Status::Building) {
    if (node->error) std::rethrow_exception(node->error);
    if (!node->value) throw std::logic_error("provider state read before its build produced a value");
    return node->value;
  }
  core->ensureBuilt(*node);
  core->settle();
  return valueOf(*core, *node, nullptr);
}

// Without a `writer` the write applies to whichever build is current, as for StateController; with
// one, a notifier instance loses its right to write when its build ends.
void nodeWrite(const NodeRef& ref, Erased value, std::optional<std::uint64_t> writer) {
  auto core = ref.container.lock();
  auto node = ref.node.lock();
  if (!core || !node) return;
  core->write(*node, std::move(value), false, writer);
}

void containerBeginBatch(const std::shared_ptr<ContainerCore>& core) {
  if (core) core->beginBatch();
}

void containerEndBatch(const std::shared_ptr<ContainerCore>& core) {
  if (!core) return;
  try {
    core->endBatch();
  } catch (...) {
    reportError(std::current_exception());
  }
}

bool nodeAlive(const NodeRef& ref) {
  auto core = ref.container.lock();
  auto node = ref.node.lock();
  return core && !core->disposed && node && node->status != Node::Status::Disposed;
}

std::shared_ptr<void> nodeSlot(const NodeRef& ref) {
  auto node = ref.node.lock();
  return node ? node->slot : nullptr;
}

Erased notifierState(const NodeRef& ref) { return nodeValue(ref); }

// ---- Ref ----

Erased RefAccess::watch(const Ref& ref, const CorePtr& provider, const Selector* selector) {
  auto core = ref.lockContainer();
  auto self = currentNode(core, NodeRef{ref.container_, ref.node_}, ref.generation_);
  auto dependency = core->obtain(provider);
  // Checked here because after a co_await the node can already be Ready, and ensureBuilt() would
  // then let it become its own dependency.
  if (dependency == self) throw ProviderCycleError("Provider dependency cycle: " + displayName(*provider) + " watches itself");
  core->ensureBuilt(*dependency);
  auto edge = std::make_shared<Edge>();
  edge->from = dependency.get();
  edge->to = self.get();
  if (selector) edge->selector = *selector;
  // The edge goes in before anything can fail: a watcher whose build fails (an error of the
  // dependency or of the selection) must still be recomputed when the dependency changes.
  self->dependencies.push_back(edge);
  ContainerCore::attachEdge(*dependency, edge);
  if (dependency->error) std::rethrow_exception(dependency->error);
  // If the selector throws, lastSelected stays null, and the next change of the dependency
  // rebuilds this watcher without comparing.
  if (selector && dependency->value) edge->lastSelected = selector->select(dependency->value);
  if (selector) return edge->lastSelected;
  return dependency->value;
}

// Adds no edge and does not check the generation, so it also works from a Ref whose build has
// ended, as long as the container exists.
Erased RefAccess::read(const Ref& ref, const CorePtr& provider, const Selector* selector) {
  auto core = requireCore(ref.lockContainer());
  auto node = core->obtain(provider);
  return valueOf(*core, *node, selector);
}

void RefAccess::listen(const Ref& ref, const CorePtr& provider, const Selector* selector, ListenerFn onChange,
                       bool fireImmediately) {
  auto core = ref.lockContainer();
  auto self = currentNode(core, NodeRef{ref.container_, ref.node_}, ref.generation_);
  auto node = core->obtain(provider);
  core->ensureBuilt(*node);
  auto subscription = core->addListener(*node, selector, std::move(onChange), fireImmediately);
  // The immediate callback may have ended this very build. The subscription is then not handed
  // over and ends with this function, instead of being tied to a later build.
  if (self->generation == ref.generation_ && self->status != Node::Status::Disposed) {
    self->ownedSubscriptions.push_back(std::move(subscription));
  }
  core->settle();
}

void RefAccess::completeAsync(const Ref& ref, Erased value) {
  try {
    if (!ref.isCurrent()) return;
    auto core = ref.lockContainer();
    auto node = ref.node_.lock();
    core->write(*node, std::move(value), true);
  } catch (...) {
    reportError(std::current_exception());
  }
}

KeepAliveLink RefAccess::makeLink(const Ref& ref) {
  auto core = ref.lockContainer();
  auto node = currentNode(core, NodeRef{ref.container_, ref.node_}, ref.generation_);
  ++node->keepAlive;
  KeepAliveLink link;
  link.state_ = std::make_shared<KeepAliveLink::State>();
  link.state_->container = ref.container_;
  link.state_->node = ref.node_;
  link.state_->generation = ref.generation_;
  link.state_->open = true;
  return link;
}

}  // namespace detail

std::shared_ptr<detail::ContainerCore> Ref::lockContainer() const {
  auto core = container_.lock();
  if (!core) throw std::logic_error("ProviderContainer is gone");
  return core;
}

void Ref::addDisposer(std::function<void()> callback) const {
  auto core = lockContainer();
  auto node = detail::currentNode(core, detail::NodeRef{container_, node_}, generation_);
  node->disposers.push_back(std::move(callback));
}

void Ref::addAsyncDisposer(std::function<QCoro::Task<void>()> callback) const {
  // Held weakly because the callback is stored in a node the container owns; a strong pointer
  // would form a cycle.
  std::weak_ptr<detail::ContainerCore> weakCore = container_;
  addDisposer([weakCore, callback = std::move(callback)] {
    if (auto core = weakCore.lock()) core->startAsyncDisposal(callback);
  });
}

void Ref::invalidateSelf() const {
  auto core = container_.lock();
  auto node = node_.lock();
  if (!core || !node || node->generation != generation_) return;
  if (node->status == detail::Node::Status::Building) return;
  core->invalidate(*node);
}

KeepAliveLink Ref::keepAlive() const { return detail::RefAccess::makeLink(*this); }

bool Ref::isCurrent() const {
  auto core = container_.lock();
  auto node = node_.lock();
  return core && !core->disposed && !core->disposing && node && node->status != detail::Node::Status::Disposed &&
         node->generation == generation_;
}

bool Ref::isContainerOpen() const {
  auto core = container_.lock();
  return core && !core->disposed && !core->disposing;
}

void KeepAliveLink::close() {
  if (!state_ || !state_->open) return;
  state_->open = false;
  auto core = state_->container.lock();
  auto node = state_->node.lock();
  // endBuild() has already reset the count for links of an earlier build. Without the generation
  // check, closing an old link after a rebuild that opened a new one would take the count from 1
  // to 0 and release the new build.
  if (!core || !node || node->generation != state_->generation || node->keepAlive <= 0) return;
  --node->keepAlive;
  core->maybeAutoDispose(*node);
}

bool KeepAliveLink::isOpen() const {
  if (!state_ || !state_->open) return false;
  auto node = state_->node.lock();
  return node && node->generation == state_->generation && node->status != detail::Node::Status::Disposed;
}

// ---- ProviderContainer ----

ProviderContainer::ProviderContainer() : ProviderContainer(std::vector<Override>{}) {}

ProviderContainer::ProviderContainer(std::vector<Override> overrides)
    : core_(std::make_shared<detail::ContainerCore>(std::move(overrides))) {}

// Asynchronous clean-ups are started but not waited for; disposeAsync() is the way to wait.
ProviderContainer::~ProviderContainer() { dispose(); }

void ProviderContainer::dispose() { core_->dispose(); }

QCoro::Task<void> ProviderContainer::disposeAsync() {
  auto core = core_;  // this object may go while we wait
  core->dispose();
  // Clean-ups may start further ones (a disposal that releases another container's state).
  for (auto pending = core->pendingDisposals(); !pending.empty(); pending = core->pendingDisposals()) {
    // Works on a copy, since finished clean-ups remove themselves from the container's list during
    // the wait.
    for (const auto& done : pending) {
      QCoro::Task<void> wait = done->wait();
      co_await std::move(wait);
    }
  }
}

bool ProviderContainer::isDisposed() const { return core_->disposed; }

}  // namespace platform
