// One poll cycle: what lives for a single pass over the entries and for
// nothing after it. PollOnce (agent.hpp) makes a Cycle, calls syncOne for
// every entry in configuration order, then forgetMaterial,
// settleTransactions and runQueuedActions, and, when a serial changed,
// saveState.
//
// A Cycle works on parts that belong to the Agent and outlive it (the
// configuration, the logger, the service client, the user database, the
// observer and the recorded serials, CycleParts); it owns only what the
// pass decides: the names fetched so far with their shared download, check
// result and leaf; whether the records were withdrawn on disk, and which
// of them may be put back; the per_cycle actions queued; how the units
// acted for each entry; and the directory syncs its renames owe, which
// every save of the state takes first and which are synced when the Cycle
// goes. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/deploy.hpp"
#include "internal/agent/layout.hpp"
#include "internal/agent/manners.hpp"
#include "internal/agent/observe.hpp"
#include "internal/agent/ownership.hpp"
#include "internal/agent/report.hpp"
#include "internal/agent/rollout.hpp"
#include "internal/agent/services.hpp"
#include "internal/api/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/config/config.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

// The outcome of synchronising one entry. Both fields can be set: a failed
// service action after the new serial was recorded gives changed = true and
// an error.
struct SyncResult {
  bool changed = false;  // the entry's serial was updated in memory
  std::optional<Error> err = std::nullopt;
  // For the error's event: name, and serial, service, action or check
  // where known.
  Pairs tags = {};
  // Not to be captured: the entry still counts as failed, but a
  // deployment held back after a rollback was told of by its own record.
  bool quiet = false;
  // The entry's files are in place and its transaction waits for the end
  // of the cycle (Cycle::settleTransactions), which gives its outcome.
  bool deferred = false;
};

// Everything through which a cycle changes the world beyond its own
// memory: the files of an entry, the state file, the units and what they
// serve. A cycle has no other way to write, act or probe, so a cycle given
// effects that only record (a plan, inspect/plan.hpp) can be trusted to
// change nothing while it takes every decision a real one would.
struct CycleEffects {
  // StageAndCommit (layout.hpp).
  FileWriter write_files;
  // state::State::Save.
  std::function<Status(const state::State&, const std::string& path,
                       fsatomic::DirSyncs& syncs)>
      save_state;
  // state::Ledger::Save.
  std::function<Status(state::Ledger&, const std::string& path,
                       fsatomic::DirSyncs& syncs)>
      save_ledger;
  // Act and CheckServed (services.hpp).
  std::function<Status(const Context&, const logging::Logger&,
                       const UnitAction&)>
      act;
  std::function<CheckOutcome(const Context&, const logging::Logger&,
                             const std::string& unit, const ServedCheck&)>
      check_served;

  // Whether entries with on_failure other than keep deploy as transactions
  // (cycle_guarded.cpp), which keep, restore and prove files and units
  // themselves. Only the real effects allow it: with effects that record,
  // such an entry is taken through the same decisions as one with keep,
  // so nothing can reach the disk or a unit past the effects.
  bool transactional = false;

  // The effects of the agent's own cycles.
  static const CycleEffects& Real();
};

// What a cycle works with. All of it is the Agent's and outlives the cycle.
struct CycleParts {
  const config::Config& cfg;
  const logging::Logger& log;
  api::Client& client;
  Accounts& accounts;
  Observer& obs;
  Reporter& report;
  const std::string& state_path;
  state::State& st;       // the recorded serials, in memory
  state::State& disk;     // what the state file holds, as far as we wrote it
  state::Ledger& ledger;  // what the agent remembers beyond the serials
  // Whether a new serial may be deployed now (none: always), and whether
  // this cycle deploys at once whatever it says.
  RolloutGate* rollout = nullptr;
  CycleUrgency urgency = CycleUrgency::kNone;
  // Asked before and told after every request to the service (none: every
  // request is made).
  Manners* manners = nullptr;
  const CycleEffects& effects = CycleEffects::Real();
};

class Cycle {
 public:
  explicit Cycle(const CycleParts& parts);
  ~Cycle() { forgetMaterial(); }
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // Brings entry `pos` of the configuration in step with the service:
  // summary, state comparison, detail, verification, withdrawal of the
  // record, files, serial, services. The serial recorded is the summary's.
  // A recorded serial whose files are not all there any more (one stat per
  // file, nothing read) is dropped first (WARN "certificate file missing"
  // with name and path), so that the files are written again. The record
  // is withdrawn once the files are prepared, before the first rename; when
  // a rename then fails before any file of the name was replaced, it is put
  // back in memory: the old files are still all there.
  // Entries that share a name share one summary and one detail per cycle,
  // and the serial is recorded with the last of them, only when every one
  // of them has its files in place; a failure of the shared steps is
  // returned for the first of them only. With service_actions per_cycle the
  // units are queued instead of acted on. With CycleUrgency::kForce the
  // recorded serial is not taken as "no change": the entry is deployed as
  // if none were recorded (files whose bytes match are left alone), and
  // its units are acted on even when no file changed. With heal, the files
  // of a recorded serial are compared with their last deployment
  // (heal.hpp): drifted ones are written anew from the recorded serial,
  // downloaded again, and the units acted on (INFO "healed drifted
  // files"); with no record of the last deployment the entry is deployed
  // once through the ordinary comparison, which records one.
  SyncResult syncOne(const Context& ctx, size_t pos);

  // Finishes the deployments that the ledger says were left unfinished (a
  // process killed in the middle, a rollback that failed), writing INFO
  // "deployment finished at start" (name, serial, outcome) for each. One
  // whose files are all of the new generation, as the disk proves, is
  // rolled forward when its entry's tests, actions and proofs pass: its
  // serial is recorded. Any other (files of both generations, a failed
  // proof, an entry no longer configured) is rolled back: the previous
  // generation is put back, with the serial recorded for it, and the
  // entry's units are acted on again. The state file is saved once when a
  // serial was recorded, then, when one was rolled forward, the ledger, and
  // only then its reserved links go. One that cannot be put back stays for
  // the next cycle; its error is captured and appended to `errs`.
  // cycle_guarded.cpp.
  void finishUnfinished(const Context& ctx, std::vector<Error>& errs);

  // Wipes the keys of the material downloaded and forgets it: called once
  // the last entry is done, so that no key stays in memory while units are
  // acted on.
  void forgetMaterial();

  // per_cycle: settles the transactions of entries with on_failure
  // rollback or retry that syncOne left open (SyncResult::deferred), after
  // every file of the cycle is in place and before runQueuedActions. The
  // open transactions that share a unit (a service of the same name and
  // command) or a name, directly or through others, are settled together:
  // every test of their units, then each unit's action once (the
  // strongest any entry asks of it, a queued entry with on_failure keep
  // included) with its proof. When all pass, each is finished and its
  // serial recorded (with the name's last entry, once every entry of the
  // name has its files in place). When one fails, every rollback entry of
  // the group is put back, the units acted on are acted on again, and each
  // writes ERROR "deployment rolled back" and is held back; every retry
  // entry of the group is put off. Returns the outcome of each, by
  // position, for the caller to count and capture like syncOne's.
  // Calls forgetMaterial first.
  std::vector<std::pair<size_t, SyncResult>> settleTransactions(
      const Context& ctx);

  // The end of the transactions the cycle finished, in the order a death
  // at any point can be recovered from. closeFinished takes their records
  // out of the ledger in memory, once the state file holding their serials
  // is saved; dropPreviousGenerations then drops their reserved links,
  // once that ledger is saved too (it does nothing unless closeFinished
  // ran). The caller calls each only after the save before it succeeded.
  // Until then the ledger keeps each transaction beside its links, and the
  // next start (or, after a failed save, the next cycle) finishes it again
  // (rolled forward when proven), instead of finding new files with
  // nothing to put back and no serial recorded.
  void closeFinished();
  void dropPreviousGenerations();

  // per_cycle: acts on every queued unit once, after every file of the cycle
  // is in place. A unit's failure is captured (service, action; or
  // service, check) and appended to `errs`, and does not keep the others
  // from theirs. A unit a transaction acted on with success in this cycle
  // (settleTransactions) is not acted on again: only its checks run.
  void runQueuedActions(const Context& ctx, std::vector<Error>& errs);

  // Settles the unit actions owed (section::kOwed): those this cycle's
  // deployments recorded are done by now and dropped; those an earlier
  // cycle or run left (a process killed between its renames and its
  // actions) are run now for every entry not in `failed` (the names whose
  // synchronisation failed this cycle, whose files may not be in step),
  // each success followed by INFO "owed action run" (service, action). A
  // failure is captured like any action's and appended to `errs`; owed
  // actions are run once, like every action. Before rememberActions.
  void runOwedActions(const Context& ctx, const std::set<std::string>& failed,
                      std::vector<Error>& errs);
  // The command of the service `service` of entry `name` whose program is
  // `program`, as configured now; none when no such service is there.
  std::optional<std::vector<std::string>> commandOf(
      const std::string& name, const std::string& service,
      const std::string& program) const;

  // Writes to the ledger how the units acted for each entry whose files
  // changed in this cycle: a failure makes the entry failing
  // (section::kFailing) until a later deployment acts with success.
  void rememberActions();

  // What the state file should hold after the cycle, if it must be saved:
  // when `changed` (an entry recorded a new serial), the serials in memory.
  // Otherwise the file as it is, except that the records this cycle took
  // off it (withdrawn before a write, or vouching for a file that is gone)
  // are made memory's again: a record put back after a write that replaced
  // no file, or of an entry the cycle did not write, returns; one whose
  // files changed stays off. A new serial whose service actions failed
  // waits for the next save, as it always did. None when that is what the
  // file holds.
  std::optional<state::State> stateToSave(bool changed) const;

  // Saves `next` to the state file, taking first the directory syncs the
  // cycle's renames owe. Errors: State::Save's; the file is then as it was.
  Status saveState(const state::State& next);

  // Saves the ledger to `path` when it changed, taking first the directory
  // syncs still owed. Errors: Ledger::Save's; the ledger stays dirty.
  Status saveLedger(const std::string& path);

 private:
  // What the entries of one name share within a cycle.
  struct NameWork {
    std::optional<Error> err;  // the summary or detail failed
    bool unchanged = false;    // the recorded serial is the active one
    bool held = false;         // the new serial waits for its roll-out turn
    // The active serial failed its deployment and is held back
    // (cycle_guarded.cpp).
    bool held_back = false;
    // on_failure retry: an earlier deployment of the name owes its actions
    // (section::kRetry), of the active serial when `owed_here`; they wait
    // for their back-off when `owed_wait`.
    bool owed = false;
    bool owed_here = false;
    bool owed_wait = false;
    std::string serial;
    // heal: the files of the name that drifted from their last deployment
    // of the recorded serial, written again whatever they hold.
    std::set<std::string> drifted;
    api::CertDetail detail;
    // The check of the material, once one entry of the name asked for it.
    std::optional<Result<certcheck::Leaf>> verified;
    bool leaf_read = false;               // `leaf` is known
    std::optional<certcheck::Leaf> leaf;  // the first certificate, if it parses
    size_t left = 0;                      // entries still to come this cycle
    bool all_written = true;
    bool reported = false;  // a shared failure was returned once
    // per_cycle: a transaction of the name is open until the end of the
    // cycle, which records the serial.
    bool open = false;
  };

  // A deployment with on_failure rollback or retry whose files are in
  // place, waiting for its tests, actions and proofs.
  struct Transaction {
    size_t pos = 0;               // the entry
    std::optional<Deployment> d;  // its files
    std::string serial;
    std::optional<certcheck::Leaf> leaf;
    std::set<std::string> drifted;  // heal: the files written again
    // retry: the actions were owed for this serial by an earlier try.
    bool owed_here = false;
    bool records = false;  // passed, it records the serial
    Pairs tags;            // name and serial, for the report of a failure
  };

  // The summary and the detail of the name of the entry at `first`, the
  // name's first entry.
  NameWork fetchName(const Context& ctx, size_t first);
  // The check of `w`'s material, run by the first entry of the name that
  // wants it (an entry with verify false never runs it).
  static const Result<certcheck::Leaf>& verify(NameWork& w);
  // Sets `w.leaf`: the check's leaf, else the certificate parsed alone.
  static void readLeaf(NameWork& w);
  // A request to the service through the manners (`call` makes it).
  template <class Call>
  auto ask(Call call) -> decltype(call());
  // Removes `name`'s record before its files change, on disk too (see
  // cycle.cpp); `pos` is the entry the cycle is at. Called by the writer
  // once the files are prepared. An error is the failed save, and the
  // files must not change then.
  Status withdrawBeforeWrite(size_t pos, const std::string& name);
  // on_failure rollback or retry: the entry's files as one transaction with
  // its tests, actions and proofs (cycle_guarded.cpp). `tags` name the
  // entry and its serial for the report of a failure.
  SyncResult syncGuarded(const Context& ctx, size_t pos, NameWork& w,
                         Pairs tags);
  // Whether `serial` of the name whose first entry is at `first` failed
  // and its back-off has not passed.
  bool isHeld(size_t first, const std::string& serial) const;
  // on_failure retry: sets `w.owed`, `w.owed_here` and `w.owed_wait` for the
  // name whose first entry is at `first`.
  void findOwed(size_t first, NameWork& w) const;
  // The entry is left alone while its owed actions wait for their
  // back-off: a quiet failure, without a record of its own.
  SyncResult waitToRetry(const std::string& name,
                         const std::string& serial) const;
  // The ledger record of the retry owed for `w.serial` of `name`, saved
  // before the first rename: the one kept for that serial, else a new one
  // due at once.
  nlohmann::json owedRecord(const std::string& name,
                            const std::string& serial) const;
  // The tests, actions or proofs of a deployment with on_failure retry
  // failed with `err`: the files stay, the serial is not recorded, the next
  // try is put off (section::kRetry) and the entry noted failing.
  SyncResult retryLater(const config::SSLConfig& entry,
                        const std::string& serial, const Error& err,
                        Pairs tags);
  // The entry is left alone; INFO "deployment held back" (name, serial,
  // until) the first time for that failure.
  SyncResult holdBack(const std::string& name, const std::string& serial);
  // The consumer tests to run before any action: (unit, argv), each once.
  using UnitTests =
      std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Adds the tests of `entry`'s services to `tests` and their actions (with
  // proof) to `acts` (MergeAction), for the certificate of `serial`. An
  // error is an action ActionOf refused; the others are added all the same.
  Status unitsOf(const config::SSLConfig& entry, const std::string& serial,
                 const std::optional<certcheck::Leaf>& leaf, UnitTests& tests,
                 std::vector<UnitAction>& acts) const;
  // Every test of `tests`, then every action of `acts` with its proof; the
  // units acted on are appended to `acted`. Nothing is captured; the pairs
  // of a failure (service, and action or check) are left in `failed_`.
  Status actGuarded(const Context& ctx, const UnitTests& tests,
                    const std::vector<UnitAction>& acts,
                    std::vector<UnitAction>& acted);
  // The same for the units of `entry` alone, for `w.serial`.
  Status actGuarded(const Context& ctx, const config::SSLConfig& entry,
                    const NameWork& w, std::vector<UnitAction>& acted);
  // Settles `group` (see settleTransactions), one result per transaction
  // in order. With `first` the group failed already (a rename that
  // stopped half-way): it is undone without a test or an action.
  std::vector<SyncResult> settle(const Context& ctx,
                                 const std::vector<Transaction*>& group,
                                 std::optional<Error> first);
  // The rollback of a failed `group` (first failure `first`, its pairs
  // `failure`): see settleTransactions.
  std::vector<SyncResult> rollBack(const Context& ctx,
                                   const std::vector<Transaction*>& group,
                                   const std::vector<UnitAction>& acted,
                                   const Error& first, const Pairs& failure);
  // Whether a transaction of `name` is open besides those of `group`.
  bool openBeside(const std::string& name,
                  const std::vector<Transaction*>& group) const;
  // The ledger record of `files` (Deployment::Record), the deployment of
  // `w.serial` of `name`, saved before its first rename
  // (section::kDeployment): with the serial whose record was withdrawn for
  // it, if any, to be put back with the files.
  nlohmann::json deploymentRecord(const std::string& name, const NameWork& w,
                                  const nlohmann::json& files) const;
  // Once a rollback has put `entry`'s previous generation back, the record
  // withdrawn for the deployment returns to memory (and with the cycle's
  // save to the file), unless another entry of the name may have replaced
  // files in this cycle.
  void putBackRestored(const config::SSLConfig& entry);
  // A transaction the ledger shows unfinished at start (finishUnfinished).
  struct Unfinished {
    std::string name;
    std::string serial;    // being deployed
    std::string previous;  // recorded before it; empty: none
    nlohmann::json files;  // Deployment::Record()
    size_t first;          // the name's first entry, or kNoNamesake
    // The entry whose files `files` are, or kNoNamesake.
    size_t pos = config::SSLConfig::kNoNamesake;
  };
  // Keeps the transaction when its commit is proven complete and the
  // entry's tests, actions and proofs pass (the served leaf being read
  // from the files): its ledger record goes, its serial goes to memory and
  // to `next` (the state to save), INFO "deployment finished at start" with
  // outcome "rolled forward"; the caller drops its links once the ledger is
  // saved. False when it was not kept; a failed proof is then captured and
  // the serial held back, as after a rollback in a cycle.
  bool rollForward(const Context& ctx, const Unfinished& u, state::State& next);
  // Puts the previous generation of `u` back, with the withdrawn record
  // (in memory and `next`) when every file could be put back, and acts on
  // the name's units again; INFO
  // "deployment finished at start" with outcome "rolled back". A restore
  // that fails leaves the transaction for the next cycle, its error
  // captured and appended to `errs`.
  void rollBackAtStart(const Context& ctx, const Unfinished& u,
                       state::State& next, std::vector<Error>& errs);
  // Remembers that `serial` of `name` failed, with the back-off.
  void quarantine(const std::string& name, const std::string& serial,
                  const Error& why);
  // Saves `next` as the state file; on success it is what the disk holds.
  Status save(const state::State& next);
  // Puts back in memory the record of `name` that withdrawBeforeWrite took
  // out, unless a file of the name was replaced since.
  void putBack(const std::string& name);
  // heal: once `entry`'s files are deployed, records how they look, and
  // when some of them had drifted, INFO "healed drifted files" (name,
  // paths) and the metric (heal.hpp).
  void noteDeployed(const config::SSLConfig& entry,
                    const std::set<std::string>& drifted);
  void noteDeployed(const config::SSLConfig& entry, const NameWork& w) {
    noteDeployed(entry, w.drifted);
  }
  // The first file that is gone of the entry at `first` or of a later
  // entry of its name, if any.
  std::optional<std::string> missingFileOf(size_t first) const;

  // per_entry: runs the service actions of `entry` in order, each followed
  // by its checks; stops at the first failure, which is captured with
  // service and action and returned. An unknown action is returned, not
  // captured.
  Status runServices(const Context& ctx, const config::SSLConfig& entry,
                     const NameWork& w);
  // per_cycle: merges the actions of `entry` into the queue (MergeAction).
  Status queueServices(const config::SSLConfig& entry, const NameWork& w);
  // Act and then every check, each failure counted and captured (service
  // and action, or service and check) and noted for its entries; what a
  // check saw is kept in the ledger. Returns the first failure, whose
  // pairs are left in `failed_`. With `acted_already` the action is taken
  // as done with success and only the checks run.
  Status actOn(const Context& ctx, const UnitAction& act,
               bool acted_already = false);
  // Records in the ledger, and saves it, the actions of `entry`'s units
  // that its files about to be replaced owe (section::kOwed).
  void oweActions(const config::SSLConfig& entry, const std::string& serial);
  // INFO "owed action run" (service, action) for `act`, done for an
  // earlier cycle or run; nothing for an action none.
  void tellOwedRun(const UnitAction& act) const;
  // Keeps in the ledger what check `c` of `unit` saw (section::kServed).
  void noteServed(const std::string& unit, const ServedCheck& c,
                  const CheckOutcome& out);
  // Notes for entry `name` that its units acted, with `failure` (a
  // section::kFailing record) or with success; a failure is kept.
  void noteActed(const std::string& name,
                 const std::optional<nlohmann::json>& failure);

  CycleParts parts_;  // the Agent's, which outlive the cycle

  bool withdrawn_ = false;  // the cycle has already withdrawn on disk
  std::map<std::string, NameWork> names_;
  std::vector<UnitAction> queued_;  // per_cycle actions, run at the end
  std::vector<Transaction> open_;   // per_cycle transactions, settled then
  // Whether every entry of a name with an open transaction had its files
  // in place once the last of them was done (kept by forgetMaterial).
  std::map<std::string, bool> name_complete_;
  // Units a transaction acted on with success in this cycle.
  std::vector<UnitAction> settled_;
  // Transactions finished with success, whose reserved links go once the
  // cycle's saves are done (dropPreviousGenerations).
  std::vector<Deployment> finished_;
  std::set<std::string> finished_names_;  // their ledger records, by name
  bool closed_ = false;                   // closeFinished ran
  fsatomic::DirSyncs syncs_;              // owed by the cycle's renames
  // Serials taken out of memory before a write, by name.
  std::map<std::string, std::string> taken_out_;
  std::set<std::string> replaced_;   // names with a file replaced
  std::set<std::string> taken_off_;  // records the cycle took off the file
  std::set<std::string> held_;       // new serials whose service actions failed
  // Entries whose units acted: the first failure, or none for success.
  std::map<std::string, std::optional<nlohmann::json>> acted_;
  Pairs failed_;  // the pairs of the last failure actOn returned
  // Names that owed actions when the cycle began, and names whose
  // deployments recorded theirs in this cycle.
  std::set<std::string> owed_before_, owing_;
};

}  // namespace corvane::agent
