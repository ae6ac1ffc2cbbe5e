"""A scheduler, two workers and a client in one process computing a small
graph: a map, a reduction over its futures, and one task that fails."""

import zelkor


def square(x):
    return x * x


def divide(a, b):
    return a / b


def main():
    with zelkor.Scheduler() as scheduler:
        workers = [zelkor.Worker(scheduler) for _ in range(2)]
        with zelkor.Client(scheduler) as client:
            squares = client.map(square, range(10))
            total = client.submit(sum, squares)
            print("squares:", client.gather(squares))
            print("sum of squares:", total.result())
            try:
                client.submit(divide, 1, 0).result()
            except ZeroDivisionError as error:
                print("divide(1, 0) failed:", repr(error))
    for worker in workers:
        worker.wait_closed()


if __name__ == "__main__":
    main()
