"""Writes scikit-learn's bundled breast-cancer table as a CSV file, the
target as the text column "diagnosis" (malignant or benign), for the demo of
the command line:

    python examples/breast_cancer_csv.py build/demo/breast_cancer.csv
    tarven mine build/demo/breast_cancer.csv --target diagnosis
"""

import sys
from pathlib import Path

from sklearn.datasets import load_breast_cancer


def main(path: str) -> None:
    bunch = load_breast_cancer(as_frame=True)
    table = bunch.frame.drop(columns="target")
    table["diagnosis"] = bunch.target_names[bunch.target.to_numpy()]
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    table.to_csv(path, index=False)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUTPUT.csv")
    main(sys.argv[1])
