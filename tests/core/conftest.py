import pytest


@pytest.fixture
def registrations(client, monkeypatch):
    """Every add_component call of the current client: (kind, args, kwargs)."""
    calls = []
    real = client.cm.add_component

    def spy(kind, *args, **kwargs):
        calls.append((kind, args, kwargs))
        return real(kind, *args, **kwargs)

    monkeypatch.setattr(client.cm, "add_component", spy)
    return calls
