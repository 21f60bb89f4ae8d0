/*
 * Gives tests a SignInLibrary whose answers they set and whose calls they read back, through one
 * SignInScript shared by pointer. A sign-in normally completes before acquireTokenInteractively
 * returns. With holdSignIn set, its completion is left in the script until finish or
 * cancelCurrentSession calls it.
 */
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/windows/SignInLibrary.h"

namespace trelvan::testing {

// What the scripted library answers, shared between a test and the libraries its factory made.
struct SignInScript {
  // Released before a completion runs: one that read the script or signed in again would otherwise
  // deadlock.
  std::mutex mutex;
  std::optional<SignInAccount> account;
  std::optional<SignInError> accountError;
  // The answer to the next interactive sign-in; with `holdSignIn` the sign-in waits until
  // `finish` or a cancel.
  std::optional<TokenResult> result;
  std::optional<SignInError> error;
  bool holdSignIn = false;
  std::vector<InteractiveTokenParameters> signIns;
  std::vector<SignInApplication> applications;
  std::vector<std::string> removedAccounts;
  // Emptied under the mutex by whoever takes it, so finish and a cancel cannot both call the same
  // completion.
  SignInLibrary::TokenCompletion held;

  // Completes a held sign-in with the scripted answer.
  void finish() {
    // The answer is read now, not when the sign-in began, so a test may set it while the sign-in
    // is held. With nothing held, this does nothing.
    SignInLibrary::TokenCompletion completion;
    std::optional<TokenResult> r;
    std::optional<SignInError> e;
    {
      std::lock_guard lock(mutex);
      completion = std::exchange(held, nullptr);
      r = result;
      e = error;
    }
    if (completion) completion(r, e);
  }
};

class ScriptedSignInLibrary : public SignInLibrary {
 public:
  explicit ScriptedSignInLibrary(std::shared_ptr<SignInScript> script)
      : script_(std::move(script)) {}

  static SignInLibraryFactory factory(std::shared_ptr<SignInScript> script) {
    return [script](const SignInApplication& application)
               -> std::expected<std::unique_ptr<SignInLibrary>, SignInError> {
      // Every library made here uses the same script, so answers changed later reach them all.
      std::lock_guard lock(script->mutex);
      script->applications.push_back(application);
      return std::make_unique<ScriptedSignInLibrary>(script);
    };
  }

  void currentAccount(AccountCompletion completion) override {
    std::optional<SignInAccount> account;
    std::optional<SignInError> error;
    {
      std::lock_guard lock(script_->mutex);
      account = script_->account;
      error = script_->accountError;
    }
    completion(account, error);
  }
  void acquireTokenInteractively(const InteractiveTokenParameters& parameters,
                                 TokenCompletion completion) override {
    std::unique_lock lock(script_->mutex);
    script_->signIns.push_back(parameters);
    if (script_->holdSignIn) {
      script_->held = std::move(completion);
      return;
    }
    auto result = script_->result;
    auto error = script_->error;
    lock.unlock();
    completion(result, error);
  }
  std::optional<SignInError> removeAccount(const SignInAccount& account) override {
    std::lock_guard lock(script_->mutex);
    script_->removedAccounts.push_back(account.username);
    return std::nullopt;
  }
  bool cancelCurrentSession() override {
    // Ignores the scripted answer: a held sign-in ends with kUserCancelled before this returns
    // true.
    SignInLibrary::TokenCompletion completion;
    {
      std::lock_guard lock(script_->mutex);
      completion = std::exchange(script_->held, nullptr);
    }
    if (!completion) return false;
    completion(std::nullopt, SignInError{std::string(SignInError::kDomain),
                                         SignInError::kUserCancelled, std::nullopt, "cancelled"});
    return true;
  }

 private:
  std::shared_ptr<SignInScript> script_;
};

}  // namespace trelvan::testing
