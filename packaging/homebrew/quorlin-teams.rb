# Homebrew formula: builds quorlin-teams and quorlin-ingest from the release's source tarball
# (the one `make package` writes as build-package/quorlin-teams-<version>.tar.gz).
class QuorlinTeams < Formula
  desc "On-device AI coding capture for internal teams"
  homepage "https://git.quorlin.example/quorlin/quorlin-teams"
  # RELEASE STEP: point url at the published source tarball of this version and replace the
  # sha256 placeholder with `shasum -a 256 quorlin-teams-<version>.tar.gz`.
  url "https://git.quorlin.example/quorlin/quorlin-teams/releases/download/v0.3.0/quorlin-teams-0.3.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000" # RELEASE STEP: placeholder

  depends_on "cmake" => :build
  depends_on "cpp-httplib" => :build
  depends_on "pkg-config" => :build
  depends_on "curl"
  depends_on "fmt"
  depends_on "libsodium"
  depends_on "openssl@3"
  depends_on "re2"
  depends_on "sqlite"
  depends_on "utf8proc"

  def install
    system "cmake", "-S", ".", "-B", "build", "-DQT_TESTS=OFF", "-DQT_BENCH=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      Save your developer key, then capture every repository from login on:
        quorlin-teams login
        quorlin-teams service install
        quorlin-teams service status
    EOS
  end

  test do
    assert_equal version.to_s, shell_output("#{bin}/quorlin-teams version").strip
    assert_match "Usage: quorlin-teams <command>", shell_output("#{bin}/quorlin-teams help")
    assert_equal "quorlin-ingest #{version}", shell_output("#{bin}/quorlin-ingest version").strip
  end
end
