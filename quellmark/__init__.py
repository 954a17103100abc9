"""quellmark: metrics that compare original and synthetic data."""
