"""Helpers that prepare tables for assessment: column families and model inputs."""
