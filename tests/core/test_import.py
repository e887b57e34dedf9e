import tarven_core


def test_module_docstring_names_the_scoring_kernels():
    assert "interaction" in tarven_core.__doc__
