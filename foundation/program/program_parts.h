#pragma once
// Program parts: a program is put together from parts. Its main owns each
// part as a local and lists them, in start-up order, in one PartList; the
// program's run drives that list, so the order in which the parts come up
// and go down is written in one place.
//
// A part has a name and steps, each optional (the defaults do nothing; load
// and start succeed):
//   settingsRead()          the program has read its settings;
//   load()                  start-up, before the program serves (libraries,
//                           engine modules);
//   start()                 start-up, once the program serves (threads,
//                           handlers); a program with one start-up point uses
//                           start and stop only;
//   stop()                  undoes start;
//   unload()                undoes load;
//   policyOids()            the policy OIDs the part reacts to, each alone or
//                           with the subtree below it;
//   policyChanged(oids)     one policy change notification: the changed OIDs
//                           the part declared, in the notification's order
//                           (not called when it names none of them).
// DeliverPolicyChange is the frame's delivery: it reads a notification
// (foundation/policy/change_notification.h) and hands each part its OIDs.
//
// Order: load, start, settingsRead and the policy changes go through the list in
// its order, stop and unload in reverse. load() and start() end at the first
// part that fails (returns false): the parts after it are not reached. A
// part is stopped only when its start ran and succeeded, and unloaded only
// when its load ran and succeeded, so a part whose step fails undoes its own
// work before it returns; stop() and unload() undo each success once.
// settingsRead and the policy changes reach every part whatever its state: a part
// takes them before its start and after its stop alike.
//
// Each step of each part is traced with the part's name (module "parts").
//
// Ownership and threads: the list holds pointers to parts that outlive it.
// load, start, stop and unload are called by one thread at a time (the
// program's start-up, later its shutdown); settingsRead and the policy
// changes may come from another thread (the agent's pump) and do not touch the
// list's own state: what a part shares between its steps it guards itself.
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/policy/change_notification.h"

namespace velmoran::program {

// A policy OID a part reacts to: the OID itself and, with `subtree`, every
// OID below it.
struct PolicyOid {
  std::string oid;
  bool subtree = false;
};

class Part {
 public:
  explicit Part(std::string name) : m_name(std::move(name)) {}
  virtual ~Part() = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  const std::string& name() const { return m_name; }

  virtual void settingsRead() {}
  virtual bool load() { return true; }
  virtual bool start() { return true; }
  virtual void stop() {}
  virtual void unload() {}
  virtual std::vector<PolicyOid> policyOids() const { return {}; }
  virtual void policyChanged(const std::vector<std::string>& /*oids*/) {}

 private:
  std::string m_name;
};

class PartList {
 public:
  explicit PartList(std::vector<Part*> parts);
  PartList(const PartList&) = delete;
  PartList& operator=(const PartList&) = delete;

  // True when every part loaded (started); false at the first that did not.
  bool load();
  bool start();
  void stop();
  void unload();
  void settingsRead();
  // Hands each part, in list order, the OIDs of `changed` it declared.
  void policyChanged(const std::vector<std::string>& changed);

 private:
  struct Entry {
    Part* part;
    bool loaded = false;
    bool started = false;
  };
  // One start-up step over the list, marking each part `up`; the shutdown
  // step that undoes it, in reverse, for the parts marked.
  bool bringUp(bool (Part::*step)(), bool Entry::*up, const char* doing, const char* verb);
  void bringDown(void (Part::*step)(), bool Entry::*up, const char* doing);

  std::vector<Entry> m_entries;
};

// Reads a change notification and hands it to `parts`; the changed OIDs
// (their texts; none when it could not be read).
std::vector<std::string> DeliverPolicyChange(HNVMAMSG message, PartList& parts, const policy::ChangeTrace& trace);

// A list of a program's own kind of part (a part type with steps of that
// program), which the program can also walk itself.
template <class P>
class PartListOf : public PartList {
 public:
  PartListOf(std::initializer_list<P*> parts)
      : PartList(std::vector<Part*>(parts.begin(), parts.end())), m_parts(parts) {}

  // Calls `step` with each part, in list order.
  template <class Step>
  void forEach(Step&& step) const {
    for (P* p : m_parts) step(*p);
  }

 private:
  std::vector<P*> m_parts;
};

// Keeps an object that a thread which outlived its stop may still use: for
// the rest of the process, never destroyed, not even at exit.
template <class T>
void KeepForRestOfProcess(T* object) {
  static std::mutex lock;
  static auto* kept = new std::vector<T*>();
  std::lock_guard<std::mutex> g(lock);
  kept->push_back(object);
}

}  // namespace velmoran::program
