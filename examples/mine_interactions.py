"""Mines the feature interactions of scikit-learn's breast-cancer table with
the tarven package and prints the strongest ones:

    python examples/mine_interactions.py

`tarven mine DATA --target COLUMN` does the same for any CSV or Parquet file.
"""

from sklearn.datasets import load_breast_cancer

import tarven

table = load_breast_cancer(as_frame=True).frame
result = tarven.mine(table, "target", max_arity=3)
print(f"target: {result.target_treatment}; ranked by {result.rank_by}")
print(result.top(10).to_string(index=False))
