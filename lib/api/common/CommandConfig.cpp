#include "CommandConfig.h"

#include "ConfigKeywords.h"
#include "FileCommandConfig.h"
#include "MasterConfigData.h"

CommandConfig::CommandConfig()
    : resource_managers_(0, 5), resource_manager_port_(config_defaults().resource_mgr_port), comm_dir_("/tmp"),
      startd_port_(config_defaults().startd_stream_port), machines_(0, 5), submit_only_(0, 5), master_(nullptr) {}

CommandConfig::~CommandConfig() {
    delete master_;
    delete settings_;
}

CommandConfig* CommandConfig::make() { return new FileCommandConfig; }

std::vector<std::string>& CommandConfig::lastProblems() {
    static std::vector<std::string> problems;
    return problems;
}

MasterConfigData* CommandConfig::takeMasterConfigData() {
    MasterConfigData* m = master_;
    master_ = nullptr;
    return m;
}
