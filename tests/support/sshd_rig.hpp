#pragma once

// A private OpenSSH server for the SSH client tests: it listens on 127.0.0.1 on a free port, keeps its host
// keys, configuration, authorized keys and log in a temporary directory, and creates (and removes) the
// system users and sudoers drop-ins that a test asks for. The system's own ssh service is never touched.
// See docs/ssh-test-rig.md.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvu::test_support {

struct SshdOptions {
    // OpenSSH cipher list for the server ("Ciphers"); empty keeps the server's default list.
    std::string ciphers;
    // Extra lines appended to sshd_config.
    std::vector<std::string> extra_config{};
    // Starts the server in the mount namespace of this process (a UsbNamespace holder) and, when that one has a
    // PID namespace of its own, in that too; 0 for none.
    pid_t mount_namespace_of = 0;
};

struct SshTestUser {
    std::string name;
    std::string password;                 // the account's login (and sudo) password
    std::filesystem::path key;            // unencrypted Ed25519 private key, authorised for the account
    std::filesystem::path encrypted_key;  // Ed25519 private key under `key_passphrase`, also authorised
    std::string key_passphrase;
    std::filesystem::path home;
};

enum class SudoRule { nopasswd, password };

class SshdRig {
public:
    // Empty when the rig can run here; otherwise why not (not root, sshd or a tool missing).
    static std::string unavailable_reason();

    explicit SshdRig(SshdOptions options = {});
    ~SshdRig();
    SshdRig(const SshdRig&) = delete;
    SshdRig& operator=(const SshdRig&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path log_path() const;
    std::string log_text() const;

    // The server's host key as "SHA256:..." (ssh-keygen -l) and its algorithm name.
    const std::string& host_key_fingerprint() const { return fingerprint_; }
    std::string host_key_algorithm() const { return "ssh-ed25519"; }

    // A new system account (removed with the rig) with a password and both keys authorised.
    SshTestUser add_user();
    // Sudo rules for the user (until the rig ends); `password` asks for the user's password. Every rig's rules
    // share one drop-in that is rewritten whole and renamed in, never removed: a sudo of another rig that
    // finds a listed drop-in gone, or half written, prints a warning or refuses.
    void allow_sudo(const SshTestUser& user, SudoRule rule);

    // The per-connection processes of a user's sessions ("sshd: NAME@notty"), children of this server.
    std::vector<pid_t> session_processes(const std::string& user) const;
    // Sends `signal` to each of them; returns how many were signalled.
    int signal_sessions(const std::string& user, int signal) const;

private:
    // A shared lock on the rigs' common lock file for the rig's whole life; who holds it exclusively knows
    // that no rig, and so no sudo of a rig's session, is running.
    class SudoersLease {
    public:
        SudoersLease();
        ~SudoersLease();
        SudoersLease(const SudoersLease&) = delete;
        SudoersLease& operator=(const SudoersLease&) = delete;
        // Gives the shared lock up; when no other rig holds one, removes older rigs' per-account drop-ins.
        void release_and_sweep();

    private:
        int fd_ = -1;
    };

    void start();
    void stop();
    std::vector<pid_t> descendants() const;

    SudoersLease sudoers_lease_;
    TempDir dir_;
    SshdOptions options_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string fingerprint_;
    std::vector<std::string> users_;
    bool allowed_sudo_ = false;
};

// Runs a command through /bin/sh; returns its exit status and fills `output` with stdout and stderr.
int run_shell(const std::string& command, std::string* output = nullptr);

}  // namespace korvu::test_support
