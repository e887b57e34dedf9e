"""Mine pairwise feature interactions of a real table with the native scoring core.

Every pair of the 30 features of the breast-cancer diagnostic table bundled with
scikit-learn (569 tumours, target: malignant 0 / benign 1) becomes one
interaction (the product of the two centred features) and is scored against the
target with Pearson, Spearman, binned mutual information and R². The strongest
interactions by each metric are printed.
"""

from itertools import combinations

from sklearn.datasets import load_breast_cancer

import tarven_core

METRICS = ["pearson", "spearman", "mutual_info", "r2"]
TOP = 10


def main():
    data = load_breast_cancer()
    names = list(data.feature_names)
    X = tarven_core.NativeMatrixBuffer(data.data.tolist())
    y = tarven_core.NativeVectorBuffer(data.target.tolist())
    pairs = [list(pair) for pair in combinations(range(X.n_features), 2)]

    scores = tarven_core.score_combos_buffer(X, y, pairs, METRICS)

    print(f"{X.n_samples} samples, {X.n_features} features, {len(pairs)} pairs scored "
          f"with the {tarven_core.cpu_dispatch_target()} form ({tarven_core.precision_name()})")
    for column, metric in enumerate(METRICS):
        # Correlations count by strength whatever their sign.
        ranked = sorted(range(len(pairs)), key=lambda k: -abs(scores[k][column]))
        print(f"\nTop {TOP} interactions by {metric}:")
        for k in ranked[:TOP]:
            a, b = pairs[k]
            print(f"  {scores[k][column]:+.4f}  {names[a]} x {names[b]}")


if __name__ == "__main__":
    main()
