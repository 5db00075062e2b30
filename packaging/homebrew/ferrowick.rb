# Homebrew formula: the program and the menu bar app, built from a release's
# source archive (`make dist`, which also prints the sha256 to put here) with
# Homebrew's own libraries. The install is the project's own `cmake --install`;
# tests/homebrew_formula_test.py checks that every path named here is one it
# produces.
class Ferrowick < Formula
  desc "Publish a workstation's service on a public HTTPS hostname via your AWS account"
  homepage "https://github.com/quenby/ferrowick"
  url "https://github.com/quenby/ferrowick/releases/download/v1.3.1/ferrowick-1.3.1.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  # The menu bar app is a macOS bundle.
  depends_on :macos
  depends_on "curl"
  depends_on "openssl@3"
  depends_on "pugixml"
  depends_on "qt"
  depends_on "wireguard-go"
  depends_on "wireguard-tools"

  def install
    args = %W[
      -DFERROWICK_TESTS=OFF
      -DFERROWICK_APP=ON
      -DFERROWICK_APP_DIR=#{prefix}
      -DFERROWICK_ENGINE=#{Formula["wireguard-go"].opt_bin}/wireguard-go
      -DOPENSSL_ROOT_DIR=#{Formula["openssl@3"].opt_prefix}
      -DCURL_ROOT=#{Formula["curl"].opt_prefix}
    ]
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      The menu bar app is #{opt_prefix}/Ferrowick.app; the installer looks for it in /Applications:
        cp -R #{opt_prefix}/Ferrowick.app /Applications/
    EOS
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/ferrowick version")
    assert_match "Flags for install:", shell_output("#{bin}/ferrowick --help")
    assert_path_exists man1/"ferrowick.1"
    assert_path_exists share/"bash-completion/completions/ferrowick"
    assert_path_exists share/"zsh/site-functions/_ferrowick"
    assert_path_exists share/"fish/vendor_completions.d/ferrowick.fish"
    assert_predicate lib/"ferrowick/wireguard-go", :executable?

    app = prefix/"Ferrowick.app"
    assert_predicate app/"Contents/MacOS/Ferrowick", :executable?
    plist = app/"Contents/Info.plist"
    read = ->(key) { shell_output("/usr/libexec/PlistBuddy -c 'Print :#{key}' #{plist}").strip }
    assert_equal "true", read.call("LSUIElement")
    assert_equal version.to_s, read.call("CFBundleShortVersionString")
    assert_match(/\A\h{7}\z/, read.call("FerrowickBuildCommit"))
  end
end
