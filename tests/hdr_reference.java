// SPDX-License-Identifier: MIT
// HdrHistogram's own percentile table of the values on standard input, for
// the tests to hold the client's table against: each line "VALUE COUNT"
// (microseconds), recorded at 3 significant digits, printed by
// outputPercentileDistribution with 5 ticks to each half of the distance
// to 100%, in milliseconds. Run as a single source file:
//   java -cp hdrhistogram.jar tests/hdr_reference.java < values
import java.util.Scanner;
import org.HdrHistogram.Histogram;

public class hdr_reference {
    public static void main(String[] args) {
        Histogram histogram = new Histogram(3600L * 1000 * 1000, 3);
        Scanner input = new Scanner(System.in);
        while (input.hasNextLong()) {
            long value = input.nextLong();
            histogram.recordValueWithCount(value, input.nextLong());
        }
        histogram.outputPercentileDistribution(System.out, 5, 1000.0);
    }
}
