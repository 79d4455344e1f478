def greet(name: str) -> str:
    return "Hello, " + name


message: str = greet("world")
count: int = "three"
print(message, count)
