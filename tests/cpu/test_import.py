import tarven_cpu


def test_version():
    assert tarven_cpu.__version__ == "0.4.7"
