#include <iostream>
#include <memory>

#include "fake_adoptium/archive_builder.hpp"
#include "fake_adoptium/fake_adoptium.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

// Lives as long as the program: its handlers stay mounted until the exit.
std::unique_ptr<fake::FakeAdoptium>& adoptium() {
    static std::unique_ptr<fake::FakeAdoptium> instance;
    return instance;
}

}  // namespace

void mount_java(DevServer& server) {
    const auto java = fake::find_system_java17();
    if (!java) {
        std::cerr << "tolvan-devserver: no Java 17 on this machine; the demo games cannot get their runtime\n";
        return;
    }
    adoptium() = std::make_unique<fake::FakeAdoptium>(fake::build_runtime_tar_gz("jdk-17.0.99+1", *java));
    adoptium()->mount(server.api.server(), "/adoptium");
}

void announce_java(DevServer& server) {
    if (!adoptium()) return;
    adoptium()->set_origins(server.api.url("", test_pki::kDownloadHost), server.api.url("", test_pki::kDownloadHost));
}

}  // namespace tolvan::devserver
