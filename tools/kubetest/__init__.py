"""A local Kubernetes API server and simulated kubelet for tests and development.

The entry point is tools/kube_test_cluster.py; tools/README.md says how to use it.
"""
