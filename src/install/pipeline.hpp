// The spine of an install: one job from finding the phone to the app checked
// and recorded, one install at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "install/records.hpp"
#include "install/services.hpp"
#include "state/installs.hpp"

namespace zovazizor::install {

// The job's task: runs the install, removes the job's work folder, ends the
// job as done or failed and raises the state's change signal.
asio::awaitable<void> run_install_job(std::shared_ptr<const InstallServices> services,
                                      std::string job_id, StatePtr state, InstallRequest request);

// The install itself, under the install gate from its first step to its
// last; the closing sentence, or the sentence the failing stage gave.
asio::awaitable<SentenceResult<std::string>> install_on_iphone(
    const InstallServices& services, StatePtr state, const std::string& job_id,
    const std::filesystem::path& work_dir, const InstallRequest& request);

// Records the install its phone has confirmed (`record` names the build the
// install signed) and keeps that build: a download moves to a name of its
// own ("ipas/<bundle id>-<job id>.ipa"), so the build another phone's record
// names stays as it is; the build the replaced record named goes once no
// record names it and no install holds it. Points `work.ipa_path` at the
// kept build. Blocking (a rename and a save, each synced).
void keep_build(InstallWork& work, state::InstallRecord record);

// Fills the state's install-task hook with the pipeline over these services;
// blocking file work goes to `blocking_pool`.
void install_pipeline_hook(state::AppState& state, std::shared_ptr<const InstallServices> services,
                           asio::thread_pool& blocking_pool);

// What an earlier run that was stopped mid-install left in the data folder:
// every job folder under "work", every unfinished download
// ("ipas/download-<id>.part") and every finished one ("ipas/download-<id>.ipa")
// or build kept under its job's name ("ipas/<bundle id>-<id>.ipa") that no
// install record names (all are kept when the records cannot be
// read). Meant for the start, before any job exists;
// job ids are never reused, so nothing listed is wanted again.
std::vector<std::filesystem::path> install_leftovers(const std::filesystem::path& data_dir);
// Removes them, each with everything in it; failures are logged and passed
// over. Blocking.
void remove_install_leftovers(const std::vector<std::filesystem::path>& leftovers);

// The closing sentence for an app now on a phone whose Developer Mode word
// is `developer_mode_enabled`.
std::string closing_sentence(std::string_view app_name, std::optional<bool> developer_mode_enabled);

}  // namespace zovazizor::install
