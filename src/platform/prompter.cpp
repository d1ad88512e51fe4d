// The headless prompter and the process-wide current prompter.
#include "platform/prompter.h"

#include <cstdio>

namespace kv {

namespace {
// Records each prompt, passes it to a log function and answers questions at once from preset
// values, so nothing here waits for a person. Messages and questions alike go through note, which
// stores the prompt before logging it; a question then returns its field of answers_. One shared
// prompter, guarded by currentMutex, is handed out by prompter and replaced by setPrompter.
const char* kindName(PromptKind k) {
    switch (k) {
        case PromptKind::Info: return "info";
        case PromptKind::Warning: return "warning";
        case PromptKind::Error: return "error";
        case PromptKind::YesNo: return "question (yes/no)";
        case PromptKind::OkCancel: return "question (ok/cancel)";
        case PromptKind::ChooseFolder: return "choose folder";
        case PromptKind::ChooseDataFolder: return "choose data folder";
    }
    return "prompt";
}

std::mutex currentMutex;
std::shared_ptr<Prompter> current;
}  // namespace

HeadlessPrompter::HeadlessPrompter() : HeadlessPrompter(Answers{}) {}

HeadlessPrompter::HeadlessPrompter(Answers answers, LogFunction log)
    : answers_(std::move(answers)), log_(std::move(log)) {
    // Calling an empty std::function throws, so a missing log function is replaced here and note
    // can call log_ unchecked.
    if (!log_) log_ = [](PromptKind k, const std::string& text) {
        std::fprintf(stderr, "[%s] %s\n", kindName(k), text.c_str());
    };
}

void HeadlessPrompter::note(PromptKind kind, const std::string& text) {
    {
        // The lock covers records_ alone and ends before log_ runs, so a log function may call
        // records() without deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({kind, text});
    }
    log_(kind, text);
}

void HeadlessPrompter::info(const std::string& text) { note(PromptKind::Info, text); }
void HeadlessPrompter::warning(const std::string& text) { note(PromptKind::Warning, text); }
void HeadlessPrompter::error(const std::string& text) { note(PromptKind::Error, text); }

bool HeadlessPrompter::askYesNo(const std::string& text) {
    note(PromptKind::YesNo, text);
    return answers_.yesNo;
}

bool HeadlessPrompter::askOkCancel(const std::string& text) {
    note(PromptKind::OkCancel, text);
    return answers_.okCancel;
}

std::optional<std::string> HeadlessPrompter::chooseFolder(const std::string& title) {
    note(PromptKind::ChooseFolder, title);
    return answers_.folder;
}

std::optional<std::string> HeadlessPrompter::chooseDataFolder(const std::string& defaultFolder) {
    note(PromptKind::ChooseDataFolder, defaultFolder);
    // Unlike chooseFolder, this gives a folder in every case.
    return answers_.dataFolder.value_or(defaultFolder);
}

std::vector<HeadlessPrompter::Record> HeadlessPrompter::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

Prompter& prompter() {
    std::lock_guard<std::mutex> lock(currentMutex);
    // Also the path after setPrompter(nullptr): the next call makes a new HeadlessPrompter with no
    // records and default answers.
    if (!current) current = std::make_shared<HeadlessPrompter>();
    return *current;
}

void setPrompter(std::shared_ptr<Prompter> p) {
    std::lock_guard<std::mutex> lock(currentMutex);
    current = std::move(p);
}

}  // namespace kv
