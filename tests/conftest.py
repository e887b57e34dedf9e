"""Settings shared by every test folder."""


def pytest_configure(config):
    # Tests that lower the process's address-space limit (RLIMIT_AS) to make
    # allocations fail. AddressSanitizer reserves terabytes of shadow memory
    # up front, so such tests cannot run under it: `make test-sanitize`
    # deselects them with -m "not address_space_limit".
    config.addinivalue_line(
        "markers",
        "address_space_limit: lowers RLIMIT_AS in a child process; deselected under sanitizers",
    )
    # Property tests that feed the package hostile but valid tables; select
    # them with -m hostile.
    config.addinivalue_line(
        "markers",
        "hostile: property tests of tarven.mine on hostile but valid tables",
    )
