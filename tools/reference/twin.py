"""The twin for a model's type: the transformer (model.py) or the recurrent encoder-decoder (s2s_model.py)."""
from model import ModelConfig, Transformer
from model import parameter_shapes as transformer_shapes
from s2s_model import S2S, S2SConfig
from s2s_model import parameter_shapes as s2s_shapes


def config_from_options(opts):
    """The architecture of a model file's embedded options."""
    if opts.get("type") == "s2s":
        return S2SConfig.from_options(opts)
    return ModelConfig.from_options(opts)


def config_from_dict(d):
    """The architecture a checkpoint recorded (its config's __dict__)."""
    if d.get("type") == "s2s":
        return S2SConfig(**d)
    return ModelConfig(**d)


def model_for(cfg, **kw):
    return S2S(cfg, **kw) if isinstance(cfg, S2SConfig) else Transformer(cfg, **kw)


def parameter_shapes(cfg):
    return s2s_shapes(cfg) if isinstance(cfg, S2SConfig) else transformer_shapes(cfg)
