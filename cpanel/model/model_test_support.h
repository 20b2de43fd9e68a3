// Tests of the applet: a registry of their own (a file in a temporary folder
// on POSIX, keys below a per-process root on Windows) and a service name of
// their own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>

#include "cpanel/model/service_page.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "server/server_settings.h"
#include "testing/temp_dir.h"

namespace kvctest {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.hostFile("units"));
    static std::list<std::string>* texts = new std::list<std::string>();
    texts->push_back("KVN_REGISTRY=" + dir_.hostFile("registry.reg"));
    putenv(&texts->back()[0]);
    texts->push_back("KVN_SYSTEMD_UNIT_DIR=" + dir_.hostFile("units"));
    putenv(&texts->back()[0]);
    texts->push_back("KVN_SERVICE_RUNTIME_DIR=" + dir_.hostFile("run"));
    putenv(&texts->back()[0]);
    kvs::setRegistryRootForTesting(root());
    kvc::setServiceNameForTesting("KVNCFGT" + std::to_string(kvp::currentProcessId()));
  }
  void TearDown() override {
    kvp::uninstallService(kvc::serviceName());
    kvp::regDeleteKey(root());
    kvs::setRegistryRootForTesting("");
    kvc::setServiceNameForTesting("");
  }
  static std::string root() { return "Software\\KvCpanelTest\\P" + std::to_string(kvp::currentProcessId()); }

  kvtest::TempDir dir_;
};

}  // namespace kvctest
